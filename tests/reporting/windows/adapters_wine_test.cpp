// The machine's own adapters through GetAdaptersAddresses under Wine, which lists the host's
// interfaces; the Linux build's tests build their adapters in a network namespace instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/exception.h"
#include "reporting/ip_address.h"
#include "support/checks.h"

namespace {

TEST(IPAddressWine, MachineAdaptersGiveTheLoopbackAndNoLinkLocalAddress)
{
    const std::vector<std::wstring> all = IPAddress::getAdaptersAddresses(false);
    EXPECT_NE(std::find(all.begin(), all.end(), L"127.0.0.1"), all.end());
    for (const auto& address : all) {
        EXPECT_NE(address.rfind(L"169.254.", 0), 0u) << testsupport::narrow(address);
        EXPECT_NE(address.rfind(L"fe80:", 0), 0u) << testsupport::narrow(address);
    }
    // The Ethernet adapters are a part of all adapters.
    try {
        for (const auto& address : IPAddress::getAdaptersAddresses(true))
            EXPECT_NE(std::find(all.begin(), all.end(), address), all.end()) << testsupport::narrow(address);
    } catch (const vexception&) {
        // A host without an Ethernet interface has none to give.
    }
}

}  // namespace
