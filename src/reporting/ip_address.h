// The machine's adapter addresses as text, and the conversions between socket addresses and text
// that they need.
#pragma once

#include <string>
#include <vector>

#include <winsock2.h>

class IPAddress {
public:
    // Unicast addresses of the adapters that are up (Ethernet ones only when asked), in the
    // system's order, without IPv6 link-local addresses; duplicates stay.
    static std::vector<std::wstring> getAdaptersAddresses(bool ethernetOnly);
    // Dotted decimal or colon hexadecimal, without a zone index.
    static std::wstring sockAddrToStringAddr(const SOCKET_ADDRESS& address);
    // Converts into the caller's 128-byte buffer; the result points at it.
    static SOCKET_ADDRESS stringAddrToSockAddr(const std::wstring& text, unsigned char (&buffer)[128], bool ipv6);
    static bool isIPv6(const std::wstring& text);
    // Also true for the former site-local range and for ff80 and above: every first group with
    // the bits of fe80 set.
    static bool isLinkLocal(const std::wstring& text);
};
