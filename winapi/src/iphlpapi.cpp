// GetAdaptersAddresses over getifaddrs: one adapter per Linux interface, in the kernel's order.
#include <iphlpapi.h>

#include "internal.h"
#include "unique_fd.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Answers only for wireless interfaces (the wireless extensions' "get name" request).
constexpr unsigned long kWirelessGetName = 0x8B01;

// Gathers the several getifaddrs entries that share one interface name. The vectors addresses and
// prefixLengths run in parallel: item i of one belongs to item i of the other, so they must grow
// together. Without a link-layer entry hardwareType stays ARPHRD_VOID, which maps to
// IF_TYPE_OTHER.
struct Interface {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0;
    unsigned short hardwareType = ARPHRD_VOID;
    std::vector<unsigned char> hardwareAddress;
    std::vector<sockaddr_storage> addresses;
    std::vector<unsigned> prefixLengths;
};

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

unsigned prefixLength(const sockaddr* mask)
{
    if (!mask)
        return 0;
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    }
    unsigned bits = 0;
    for (size_t i = 0; i < size; ++i)
        bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
    return bits;
}

// The socket is only a way to reach ioctl; the interface is chosen by the name in the request. If
// no socket can be had, the interface counts as wired.
bool isWireless(const std::string& name)
{
    winapi::UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe)
        return false;
    ifreq request{};
    // Copies at most IFNAMSIZ - 1 bytes, so the last byte of the zeroed request stays as
    // terminator.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ioctl(probe.get(), kWirelessGetName, &request) == 0;
}

// The Windows interface type of a Linux hardware type.
IFTYPE interfaceType(const Interface& interface)
{
    switch (interface.hardwareType) {
    // Wireless interfaces carry the Ethernet hardware type as well, so this case alone needs the
    // probe.
    case ARPHRD_ETHER: return isWireless(interface.name) ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET_CSMACD;
    case ARPHRD_LOOPBACK: return IF_TYPE_SOFTWARE_LOOPBACK;
    case ARPHRD_PPP: return IF_TYPE_PPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return IF_TYPE_TUNNEL;
    default: return IF_TYPE_OTHER;
    }
}

// Finds the interface by name or appends it, which keeps the order of first appearance. The
// reference holds only until the next append, as the vector may move its items, so readInterfaces
// fetches it anew for each entry.
Interface& interfaceNamed(std::vector<Interface>& interfaces, const char* name)
{
    for (auto& interface : interfaces)
        if (interface.name == name)
            return interface;
    Interface added;
    added.name = name;
    added.index = if_nametoindex(name);
    interfaces.push_back(added);
    return interfaces.back();
}

// Folds the flat getifaddrs list into one record per interface. The filters drop addresses, not
// interfaces: one whose addresses are all filtered out stays in the result. If getifaddrs fails
// the result is empty, which GetAdaptersAddresses reports as ERROR_NO_DATA.
std::vector<Interface> readInterfaces(ULONG family, bool skipUnicast)
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return {};
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    std::vector<Interface> interfaces;
    for (const ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        Interface& interface = interfaceNamed(interfaces, entry->ifa_name);
        interface.flags = entry->ifa_flags;
        // An entry may come without an address; its name and flags have been recorded by now.
        if (!entry->ifa_addr)
            continue;
        const int entryFamily = entry->ifa_addr->sa_family;
        // Taken before the family filters, so the hardware type and address are known even when
        // the caller asks for IPv4 or IPv6 only.
        if (entryFamily == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            interface.hardwareType = link->sll_hatype;
            // The length can exceed the 8 bytes sll_addr declares (InfiniBand has 20). The cap
            // also lets writeAdapters copy into PhysicalAddress without a check of its own.
            interface.hardwareAddress.assign(link->sll_addr, link->sll_addr + std::min<size_t>(link->sll_halen, 8));
            continue;
        }
        if (skipUnicast || (entryFamily != AF_INET && entryFamily != AF_INET6))
            continue;
        if (family != AF_UNSPEC && static_cast<ULONG>(entryFamily) != family)
            continue;
        sockaddr_storage address{};
        // The copy length follows the family, because the source is only as long as its own
        // address type and not a full sockaddr_storage.
        std::memcpy(&address, entry->ifa_addr, entryFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        interface.addresses.push_back(address);
        interface.prefixLengths.push_back(prefixLength(entry->ifa_netmask));
    }
    return interfaces;
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr size_t align8(size_t size) { return (size + 7) & ~size_t(7); }

size_t wideSize(const std::string& text) { return align8((text.size() + 1) * sizeof(WCHAR)); }

// Must count exactly the pieces writeAdapters takes for one adapter, each rounded by itself.
// Writer checks no bounds, so a piece added there has to be added here too.
size_t adapterSize(const Interface& interface, bool friendlyName)
{
    size_t size = align8(sizeof(IP_ADAPTER_ADDRESSES)) + align8(interface.name.size() + 1) + wideSize("") +
                  wideSize(interface.name) + (friendlyName ? wideSize(interface.name) : wideSize(""));
    for (const auto& address : interface.addresses)
        size += align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) +
                align8(address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return size;
}

// Carves the records out of the caller's buffer, one piece after the other.
class Writer {
public:
    explicit Writer(unsigned char* buffer) : next_(buffer) {}

    // Hands out the next piece and moves on by its size rounded up to 8, so the pieces stay
    // aligned if the buffer is. The zeroing matters: fields that writeAdapters leaves unset, such
    // as Next in the last record, must read as null.
    template <typename T>
    T* take(size_t size = sizeof(T))
    {
        T* piece = reinterpret_cast<T*>(next_);
        std::memset(next_, 0, align8(size));
        next_ += align8(size);
        return piece;
    }
    char* narrow(const std::string& text)
    {
        char* piece = take<char>(text.size() + 1);
        std::memcpy(piece, text.c_str(), text.size() + 1);
        return piece;
    }
    WCHAR* wide(const std::string& text)
    {
        WCHAR* piece = take<WCHAR>((text.size() + 1) * sizeof(WCHAR));
        // Widens byte for byte, matching the count in wideSize. The cast keeps bytes of 0x80 and
        // above from being sign-extended.
        for (size_t i = 0; i < text.size(); ++i)
            piece[i] = static_cast<unsigned char>(text[i]);
        return piece;
    }

private:
    unsigned char* next_;
};

// Lays out each adapter as its record, its strings, then its addresses, each followed by its
// sockaddr. The first record lands at the start of the buffer, so the caller's own pointer is the
// head of the list. The buffer must hold the sum of adapterSize over all interfaces.
void writeAdapters(const std::vector<Interface>& interfaces, bool friendlyName, IP_ADAPTER_ADDRESSES* first)
{
    Writer writer(reinterpret_cast<unsigned char*>(first));
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& interface : interfaces) {
        auto* adapter = writer.take<IP_ADAPTER_ADDRESSES>();
        if (previous)
            previous->Next = adapter;
        previous = adapter;
        adapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
        adapter->IfIndex = interface.index;
        // Linux has one index per interface, shared by IPv4 and IPv6.
        adapter->Ipv6IfIndex = interface.index;
        adapter->AdapterName = writer.narrow(interface.name);
        adapter->DnsSuffix = writer.wide("");
        adapter->Description = writer.wide(interface.name);
        adapter->FriendlyName = writer.wide(friendlyName ? interface.name : "");
        if (!interface.hardwareAddress.empty())
            std::memcpy(adapter->PhysicalAddress, interface.hardwareAddress.data(), interface.hardwareAddress.size());
        adapter->PhysicalAddressLength = static_cast<ULONG>(interface.hardwareAddress.size());
        adapter->Mtu = 0;
        adapter->IfType = interfaceType(interface);
        // An interface that is up but has no carrier passes no traffic: Windows calls it down.
        const bool up = (interface.flags & IFF_UP) && (interface.flags & IFF_RUNNING);
        adapter->OperStatus = up ? IfOperStatusUp : IfOperStatusDown;
        IP_ADAPTER_UNICAST_ADDRESS* previousAddress = nullptr;
        for (size_t i = 0; i < interface.addresses.size(); ++i) {
            auto* unicast = writer.take<IP_ADAPTER_UNICAST_ADDRESS>();
            if (previousAddress)
                previousAddress->Next = unicast;
            else
                adapter->FirstUnicastAddress = unicast;
            previousAddress = unicast;
            const size_t length =
                interface.addresses[i].ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // The length is passed explicitly, since a plain sockaddr is shorter than a
            // sockaddr_in6.
            auto* address = writer.take<sockaddr>(length);
            std::memcpy(address, &interface.addresses[i], length);
            unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            unicast->Address.lpSockaddr = address;
            unicast->Address.iSockaddrLength = static_cast<INT>(length);
            // getifaddrs tells neither the address state nor its lifetimes, so these values are
            // fixed.
            unicast->DadState = IpDadStatePreferred;
            unicast->ValidLifetime = 0xFFFFFFFFu;
            unicast->PreferredLifetime = 0xFFFFFFFFu;
            unicast->LeaseLifetime = 0xFFFFFFFFu;
            unicast->OnLinkPrefixLength = static_cast<UINT8>(interface.prefixLengths[i]);
        }
    }
}

}  // namespace

extern "C" {

// Measures first and writes only when the buffer is large enough. Interfaces are read anew on each
// call, so the size reported by one call may be too small for the next, and callers should be
// ready to repeat.
ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                  PULONG SizePointer)
{
    if (Reserved || !SizePointer || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    const std::vector<Interface> interfaces = readInterfaces(Family, (Flags & GAA_FLAG_SKIP_UNICAST) != 0);
    bool anyAddress = false;
    size_t needed = 0;
    const bool friendlyName = (Flags & GAA_FLAG_SKIP_FRIENDLY_NAME) == 0;
    for (const auto& interface : interfaces) {
        anyAddress = anyAddress || !interface.addresses.empty();
        needed += adapterSize(interface, friendlyName);
    }
    if (!anyAddress)
        return ERROR_NO_DATA;
    // A null buffer is the way to ask for the size. *SizePointer is written only here; on success
    // it keeps the caller's value.
    if (!AdapterAddresses || *SizePointer < needed) {
        *SizePointer = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    writeAdapters(interfaces, friendlyName, AdapterAddresses);
    return ERROR_SUCCESS;
}

}  // extern "C"
