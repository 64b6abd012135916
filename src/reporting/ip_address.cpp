#include "reporting/ip_address.h"

#include <iphlpapi.h>

#include <cwchar>
#include <vector>

#include "core/open_file_holders.h"
#include "core/win32_error.h"

namespace {

// Flags 0x2E: no anycast, multicast or DNS server addresses, no friendly names.
constexpr ULONG kAdapterFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
// The size of one adapter record: enough for a machine with a single adapter.
constexpr ULONG kFirstBufferSize = 448;
constexpr DWORD kAddressTextLength = 255;

// Winsock answers only inside a session; sessions are counted, so nesting is harmless.
class WinsockSession {
public:
    WinsockSession()
    {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession()
    {
        if (started_)
            WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

private:
    bool started_ = false;
};

}  // namespace

std::vector<std::wstring> IPAddress::getAdaptersAddresses(bool ethernetOnly)
{
    std::vector<std::wstring> addresses;
    RunTime::Buffer<unsigned char, unsigned char*> buffer;
    ULONG size = kFirstBufferSize;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The system stores the size it needs; adapters may come and go between the rounds.
    while (result == ERROR_BUFFER_OVERFLOW) {
        buffer.allocate(size);
        result = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr,
                                      reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    }
    if (result != ERROR_SUCCESS)
        THROW_WIN32(result, L"GetAdaptersAddresses failed", "IPAddress::getAdaptersAddresses", 54);
    for (auto* adapter = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); adapter; adapter = adapter->Next) {
        if (ethernetOnly && adapter->IfType != IF_TYPE_ETHERNET_CSMACD)
            continue;
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            std::wstring text = sockAddrToStringAddr(unicast->Address);
            if (!isLinkLocal(text))
                addresses.push_back(std::move(text));
        }
    }
    return addresses;
}

std::wstring IPAddress::sockAddrToStringAddr(const SOCKET_ADDRESS& address)
{
    WinsockSession session;
    DWORD length = kAddressTextLength;
    std::vector<wchar_t> text(length);
    INT result = WSAAddressToStringW(address.lpSockaddr, static_cast<DWORD>(address.iSockaddrLength), nullptr,
                                     text.data(), &length);
    // Too small a buffer: the call has stored the length it needs.
    if (result != 0 && WSAGetLastError() == WSAEFAULT) {
        text.assign(length, 0);
        result = WSAAddressToStringW(address.lpSockaddr, static_cast<DWORD>(address.iSockaddrLength), nullptr,
                                     text.data(), &length);
    }
    if (result != 0)
        THROW_WIN32(static_cast<DWORD>(WSAGetLastError()), L"WSAAddressToString failed",
                    "IPAddress::sockAddrToStringAddr", 84);
    std::wstring converted = text.data();
    // The zone index names an interface of this machine only.
    const size_t percent = converted.find(L'%');
    if (percent != std::wstring::npos)
        converted.erase(percent);
    return converted;
}

SOCKET_ADDRESS IPAddress::stringAddrToSockAddr(const std::wstring& text, unsigned char (&buffer)[128], bool ipv6)
{
    WinsockSession session;
    INT length = sizeof buffer;
    auto* address = reinterpret_cast<LPSOCKADDR>(buffer);
    address->sa_family = ipv6 ? AF_INET6 : AF_INET;
    std::wstring copy = text;
    if (WSAStringToAddressW(copy.data(), address->sa_family, nullptr, address, &length) != 0)
        THROW_WIN32(static_cast<DWORD>(WSAGetLastError()), L"WSAStringToAddress failed",
                    "IPAddress::stringAddrToSockAddr", 102);
    return SOCKET_ADDRESS{address, length};
}

bool IPAddress::isIPv6(const std::wstring& text)
{
    alignas(8) unsigned char buffer[128] = {};
    try {
        stringAddrToSockAddr(text, buffer, true);
        return true;
    } catch (const vosexception&) {
        return false;
    }
}

bool IPAddress::isLinkLocal(const std::wstring& text)
{
    if (!isIPv6(text))
        return false;
    const size_t colon = text.find(L':');
    // "::1" and the like have no first group to look at.
    if (colon == std::wstring::npos || colon == 0)
        return false;
    const auto firstGroup = static_cast<uint16_t>(std::wcstoul(text.substr(0, colon).c_str(), nullptr, 16));
    return (firstGroup & 0xFE80) == 0xFE80;
}
