// Adapter addresses over the machine's real interfaces: the tests that need particular adapters
// build them in a network namespace of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "core/win32_error.h"
#include "reporting/ip_address.h"
#include "support/child_process.h"
#include "report_fixture.h"
#include "support/machine_root.h"

namespace {

std::string narrow(const std::wstring& text) { return cstr(text, CP_UTF8); }

// The cases describe a mask test, group & fe80 == fe80, which is wider than the prefix fe80::/10.
// ffff and fec0 masked with fe80 give fe80 and count as link-local; fe7f gives fe00 and fd00 gives
// fc00, so they do not. IPv4 text, 169.254 included, and text that is no address give false, not
// an exception.
TEST(IPAddress, LinkLocalTestTakesTheFirstGroupsBitsOfFe80)
{
    const struct {
        const wchar_t* text;
        bool linkLocal;
    } cases[] = {
        {L"fe80::1", true},        {L"febf::1", true},  {L"fec0::1", true},         {L"ffff::1", true},
        {L"fe80::1%12", true},     {L"::1", false},     {L"fd00::1", false},        {L"2001:db8::1", false},
        {L"169.254.10.20", false}, {L"fe7f::1", false}, {L"not an address", false}, {L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        EXPECT_EQ(IPAddress::isLinkLocal(c.text), c.linkLocal);
    }
}

TEST(IPAddress, TextAndSocketAddressConvertBothWays)
{
    const struct {
        const wchar_t* text;
        bool ipv6;
        const wchar_t* back;
    } cases[] = {
        {L"192.0.2.1", false, L"192.0.2.1"},
        {L"2001:db8::1", true, L"2001:db8::1"},
        {L"::ffff:192.0.2.1", true, L"::ffff:192.0.2.1"},
        // The zone index belongs to this machine only and is dropped.
        {L"fe80::1%12", true, L"fe80::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        // The socket address is written into the caller's buffer and the result only points at it,
        // so the buffer must live as long as the address is used. It is aligned for the structure
        // and larger than either form.
        alignas(8) unsigned char buffer[128] = {};
        const SOCKET_ADDRESS address = IPAddress::stringAddrToSockAddr(c.text, buffer, c.ipv6);
        EXPECT_EQ(static_cast<void*>(address.lpSockaddr), static_cast<void*>(buffer));
        // The sizes of sockaddr_in6 and sockaddr_in.
        EXPECT_EQ(address.iSockaddrLength, c.ipv6 ? 28 : 16);
        EXPECT_EQ(IPAddress::sockAddrToStringAddr(address), c.back);
        // Asked of the original text, so a zone index must not hinder recognition.
        EXPECT_EQ(IPAddress::isIPv6(c.text), c.ipv6);
    }
}

TEST(IPAddress, TextThatIsNoAddressOfTheFamilyFails)
{
    // A valid address of the other family fails in both directions, and 256 is past an octet's
    // highest value, 255.
    for (const auto& [text, ipv6] : {std::pair{L"192.0.2.1", true}, {L"2001:db8::1", false}, {L"10.0.0.256", false}}) {
        SCOPED_TRACE(narrow(text));
        alignas(8) unsigned char buffer[128] = {};
        try {
            IPAddress::stringAddrToSockAddr(text, buffer, ipv6);
            // Reached only when the conversion did not throw.
            ADD_FAILURE() << "converted";
        } catch (const vosexception& error) {
            EXPECT_EQ(error.code, static_cast<DWORD>(WSAEINVAL));
            EXPECT_NE(error.toString().find(L"WSAStringToAddress failed"), std::wstring::npos);
        }
    }
}

// --- in a network namespace ---

// lo: loopback; e0/e1: a pair of Ethernet adapters that are up; d0/d1: an Ethernet pair left down;
// tap0: Ethernet without a carrier; tun0: a tunnel without a carrier.
const char* const kAdapters = R"(
ip link set lo up
ip addr add 10.70.3.4/8 dev lo
ip link add e1 type veth peer name e0
ip addr add 192.0.2.10/24 dev e0
ip -6 addr add 2001:db8::10/64 dev e0 nodad
ip -6 addr add fe80::10/64 dev e0 nodad
ip -6 addr add fec0::10/64 dev e0 nodad
ip addr add 198.51.100.20/24 dev e1
ip addr add 198.51.100.21/24 dev e1
ip link set e0 up
ip link set e1 up
ip link add d1 type veth peer name d0
ip addr add 203.0.113.40/24 dev d0
ip tuntap add tap0 mode tap
ip addr add 203.0.113.30/24 dev tap0
ip link set tap0 up
ip tuntap add tun0 mode tun
ip addr add 203.0.113.50/24 dev tun0
ip link set tun0 up
)";

TEST(IPAddress, AdaptersThatAreUpGiveTheirAddressesWithoutLinkLocalOnes)
{
    if (reporttest::ranInNamespace(kAdapters))
        return;
    // The lists are compared in order. Both leave out d0, which is down, tap0 and tun0, which have
    // no carrier, and e0's fe80::10 and fec0::10, which count as link-local. ethernetOnly
    // additionally drops the addresses of lo.
    const struct {
        bool ethernetOnly;
        std::vector<std::wstring> addresses;
    } cases[] = {
        {true, {L"192.0.2.10", L"2001:db8::10", L"198.51.100.20", L"198.51.100.21"}},
        {false,
         {L"127.0.0.1", L"10.70.3.4", L"::1", L"192.0.2.10", L"2001:db8::10", L"198.51.100.20", L"198.51.100.21"}},
    };
    // Both cases run over the same adapters, so the flag alone accounts for the difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ethernetOnly);
        EXPECT_EQ(IPAddress::getAdaptersAddresses(c.ethernetOnly), c.addresses);
    }
}

TEST(IPAddress, MachineWithoutAddressesFails)
{
    // A new namespace has only its loopback adapter, down and without addresses.
    if (reporttest::ranInNamespace(":"))
        return;
    try {
        IPAddress::getAdaptersAddresses(true);
        ADD_FAILURE() << "addresses found";
    } catch (const vosexception& error) {
        // Finding no address is an error with its own code, not an empty list, so a caller has to
        // handle the exception.
        EXPECT_EQ(error.code, static_cast<DWORD>(ERROR_NO_DATA));
        EXPECT_NE(error.toString().find(L"GetAdaptersAddresses failed"), std::wstring::npos);
        // The text names the method as well as the system call that failed.
        EXPECT_NE(error.toString().find(L"IPAddress::getAdaptersAddresses"), std::wstring::npos);
    }
}

}  // namespace
