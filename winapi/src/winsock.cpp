// Winsock's address conversions over inet_ntop and inet_pton.
#include <winsock2.h>

#include "internal.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Sessions opened by WSAStartup and not yet closed by WSACleanup, process-wide as on Windows.
std::atomic<int> sessions{0};

// Winsock errors go into the same slot as GetLastError, which WSAGetLastError reads back, so any
// later call that sets the last error overwrites them.
INT failWsa(DWORD code)
{
    SetLastError(code);
    return SOCKET_ERROR;
}

// Widens byte by byte, which is right only for ASCII; the address texts built here hold nothing
// else.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The text of an address as WSAAddressToString writes it; empty for a family it does not know.
std::wstring addressText(const sockaddr* address, DWORD length, DWORD* error)
{
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so the buffer serves both
    // families.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        if (length < sizeof(sockaddr_in)) {
            *error = WSAEFAULT;
            return {};
        }
        // Copied into a local structure because the caller's pointer need not be aligned for
        // sockaddr_in.
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
        std::string text = buffer;
        // Port 0 means no port was given, and the text is then the bare address.
        if (in.sin_port != 0)
            text += ":" + std::to_string(ntohs(in.sin_port));
        return widen(text);
    }
    if (address->sa_family == AF_INET6) {
        if (length < sizeof(sockaddr_in6)) {
            *error = WSAEFAULT;
            return {};
        }
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
        std::string text = buffer;
        // The zone goes on before the brackets so that it ends up inside them: fe80::1 with scope
        // 3 and port 80 becomes "[fe80::1%3]:80". Without a port there are no brackets.
        if (in6.sin6_scope_id != 0)
            text += "%" + std::to_string(in6.sin6_scope_id);
        if (in6.sin6_port != 0)
            text = "[" + text + "]:" + std::to_string(ntohs(in6.sin6_port));
        return widen(text);
    }
    *error = WSAEINVAL;
    return {};
}

bool parsePort(const std::string& text, uint16_t* port)
{
    // With at most five digits and nothing else, std::stoul can't throw and the value stays at or
    // below 99999; the range test then refuses 65536 and up. The port is stored in network byte
    // order.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    *port = htons(static_cast<uint16_t>(value));
    return true;
}

bool parseIPv4(std::string text, sockaddr_in* in)
{
    *in = {};
    in->sin_family = AF_INET;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        if (!parsePort(text.substr(colon + 1), &in->sin_port))
            return false;
        text.erase(colon);
    }
    return inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1;
}

// Peels off what inet_pton doesn't accept, from the outside in: brackets and port, then the zone.
// "[fe80::1%3]:443" gives port 443, then scope 3, and leaves "fe80::1". A port is recognised only
// after brackets, because a bare colon belongs to the address.
bool parseIPv6(std::string text, sockaddr_in6* in6)
{
    *in6 = {};
    in6->sin6_family = AF_INET6;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = text.substr(close + 1);
        // After the closing bracket may come nothing, which leaves the port 0, or a colon and a
        // valid port.
        if (!rest.empty() && (rest[0] != ':' || !parsePort(rest.substr(1), &in6->sin6_port)))
            return false;
        text = text.substr(1, close - 1);
    }
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
        // Zones are numeric only; an interface name such as "eth0" is refused.
        const std::string zone = text.substr(percent + 1);
        if (zone.empty() || zone.size() > 10 || zone.find_first_not_of("0123456789") != std::string::npos)
            return false;
        in6->sin6_scope_id = static_cast<uint32_t>(std::stoul(zone));
        text.erase(percent);
    }
    return inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1;
}

}  // namespace

extern "C" {

// Failures are returned directly and leave the last error alone. A session is counted only on the
// way out with success, so a failed call needs no WSACleanup.
int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    if (!lpWSAData)
        return WSAEFAULT;
    if (LOBYTE(wVersionRequested) < 1)
        return WSAVERNOTSUPPORTED;
    *lpWSAData = {};
    lpWSAData->wVersion = MAKEWORD(2, 2) < wVersionRequested ? MAKEWORD(2, 2) : wVersionRequested;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    ++sessions;
    return 0;
}

int WINAPI WSACleanup()
{
    int open = sessions.load();
    // Lowers the count only while it is positive, so surplus or concurrent calls can't take it
    // below zero. A failed exchange reloads open; a successful one leaves the old value there, so
    // with one session open ends as 1 and the test below sees success.
    while (open > 0 && !sessions.compare_exchange_weak(open, open - 1)) {
    }
    if (open <= 0)
        return failWsa(WSANOTINITIALISED);
    return 0;
}

int WINAPI WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WINAPI WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

INT WINAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW,
                               LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength)
{
    if (sessions.load() <= 0)
        return failWsa(WSANOTINITIALISED);
    // The length must cover at least the family field, which addressText reads first; that
    // function then checks the full size for the family.
    if (!lpsaAddress || !lpdwAddressStringLength || dwAddressLength < sizeof(sa_family_t))
        return failWsa(WSAEFAULT);
    DWORD error = 0;
    const std::wstring text = addressText(lpsaAddress, dwAddressLength, &error);
    if (error != 0)
        return failWsa(error);
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!lpszAddressString || *lpdwAddressStringLength < needed) {
        *lpdwAddressStringLength = needed;
        return failWsa(WSAEFAULT);
    }
    std::wmemcpy(lpszAddressString, text.c_str(), needed);
    *lpdwAddressStringLength = needed;
    return 0;
}

INT WINAPI WSAStringToAddressW(LPWSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOW, LPSOCKADDR lpAddress,
                               LPINT lpAddressLength)
{
    if (sessions.load() <= 0)
        return failWsa(WSANOTINITIALISED);
    if (!AddressString || !lpAddress || !lpAddressLength)
        return failWsa(WSAEFAULT);
    std::string text;
    for (const wchar_t* c = AddressString; *c; ++c) {
        // Only ASCII up to 0x7E passes, so the narrowing below loses nothing.
        if (*c <= 0 || *c > 0x7E)
            return failWsa(WSAEINVAL);
        text += static_cast<char>(*c);
    }
    if (AddressFamily == AF_INET) {
        if (*lpAddressLength < static_cast<INT>(sizeof(sockaddr_in))) {
            *lpAddressLength = sizeof(sockaddr_in);
            return failWsa(WSAEFAULT);
        }
        // Parsed into a local first, so a malformed text leaves the caller's address and length
        // untouched.
        sockaddr_in in;
        if (!parseIPv4(text, &in))
            return failWsa(WSAEINVAL);
        std::memcpy(lpAddress, &in, sizeof in);
        *lpAddressLength = sizeof in;
        return 0;
    }
    if (AddressFamily == AF_INET6) {
        if (*lpAddressLength < static_cast<INT>(sizeof(sockaddr_in6))) {
            *lpAddressLength = sizeof(sockaddr_in6);
            return failWsa(WSAEFAULT);
        }
        sockaddr_in6 in6;
        if (!parseIPv6(text, &in6))
            return failWsa(WSAEINVAL);
        std::memcpy(lpAddress, &in6, sizeof in6);
        *lpAddressLength = sizeof in6;
        return 0;
    }
    return failWsa(WSAEINVAL);
}

}  // extern "C"
