/*
 * Checks how access for a group is added to a window station and its desktop, by reading the
 * access list back after the call and comparing entries. Small helpers turn a live handle into
 * plain entries, pick out one group's, and put a known list in place beforehand. Granting on
 * WinSta0 involves the process's current station, so the tests that do it also check that the
 * earlier station is still current afterwards. Under Wine, an access list that reads back empty
 * makes a test skip instead of fail.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <winuser.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/acl.h"
#include "platform/object_security.h"
#include "platform/security_fixture.h"
#include "platform/window_station.h"

namespace {

using RunTime::Access;
using RunTime::Acl;
using RunTime::Desktop;
using RunTime::Sid;
using RunTime::WinStation;
using securitytest::Entry;
using securitytest::sameEntries;
using securitytest::sidFromString;

// A failed read returns the same empty vector as a list without entries, so callers cannot tell
// the two apart.
std::vector<Entry> daclOf(HANDLE object)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return {};
    // The list lies inside the descriptor's memory, so the descriptor has to live until the
    // entries have been read out of it.
    UniqueLocal held(descriptor);
    return securitytest::entriesOf(dacl);
}

std::vector<Entry> entriesFor(const std::vector<Entry>& all, const std::wstring& sid)
{
    std::vector<Entry> found;
    for (const auto& e : all)
        if (e.sid == sid)
            found.push_back(e);
    return found;
}

// With nullList the object gets no list, which Windows treats as no restriction; an empty entries
// vector alone gives a list that grants nothing. A failed assertion here ends only this helper,
// and the calling test goes on.
void setDacl(HANDLE object, const std::vector<Entry>& entries, bool nullList = false)
{
    const Acl acl = securitytest::listOf(entries);
    ASSERT_EQ(SetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullList ? nullptr : acl.get(), nullptr),
              0u);
}

const std::wstring kUsers = L"S-1-5-32-545";
const std::wstring kGuests = L"S-1-5-32-546";

TEST(WinStation, TokenGroupGetsWhatAChildNeedsOnce)
{
    UniqueHandle filtered = securitytest::filteredToken();
    ASSERT_TRUE(filtered);
    ASSERT_EQ(Access::builtinGroup(filtered.get()), Access::Users);
    HWINSTA before = GetProcessWindowStation();

    WinStation::grantTokenGroupAccess(filtered.get(), L"WinSta0", L"Default");
    EXPECT_EQ(GetProcessWindowStation(), before);

    WinStation station(L"WinSta0", true);
    std::vector<Entry> stationEntries = entriesFor(daclOf(station.get()), kUsers);
    // A desktop is opened by name within the process's current window station, so WinSta0 has to
    // be current before Default is opened.
    station.set();
    std::vector<Entry> desktopEntries;
    {
        Desktop desktop(L"Default");
        desktopEntries = entriesFor(daclOf(desktop.get()), kUsers);
    }
    // Put back ahead of the skip and the checks, so that no way out of the test leaves WinSta0 as
    // the process's station.
    SetProcessWindowStation(before);
    if (securitytest::underWine() && stationEntries.empty())
        GTEST_SKIP() << "Wine keeps no access list on window stations";
    // Users may use the station and the desktop, but not change their lists or take them over.
    EXPECT_TRUE(entriesFor(stationEntries, kUsers).size() >= 1);
    for (const auto& e : stationEntries)
        EXPECT_EQ(e.mask & (WRITE_DAC | WRITE_OWNER), 0u);
    EXPECT_TRUE(std::find(stationEntries.begin(), stationEntries.end(),
                          Entry{ACCESS_ALLOWED_ACE_TYPE, 0, WinStation::UseAccess, kUsers}) != stationEntries.end());
    EXPECT_TRUE(std::find(desktopEntries.begin(), desktopEntries.end(),
                          Entry{ACCESS_ALLOWED_ACE_TYPE, 0, Desktop::UseAccess, kUsers}) != desktopEntries.end());

    // A second grant finds the entries and adds nothing.
    WinStation::grantGroupAccess(Access::Users, L"WinSta0", L"Default");
    // Whole entries are compared, in order, so a duplicate or a widened mask would show up here.
    EXPECT_EQ(entriesFor(daclOf(station.get()), kUsers), stationEntries);
}

TEST(WinStation, OnlyAFullGrantCountsAsAccessHeld)
{
    WinStation station(L"TorvelTestStation", false);
    if (securitytest::underWine() && daclOf(station.get()).empty())
        GTEST_SKIP() << "Wine keeps no access list on window stations";
    const Entry readOnly{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, kGuests};
    // The mask covers full access but the type denies, so a check that looked at the mask alone
    // would wrongly take the right as held.
    const Entry fullDenial{ACCESS_DENIED_ACE_TYPE, 0, WinStation::FullAccess, kGuests};
    const Entry added{ACCESS_ALLOWED_ACE_TYPE, 0, WinStation::UseAccess, kGuests};
    struct Case {
        const char* name;
        std::vector<Entry> before;
        std::vector<Entry> after;
    };
    const Case cases[] = {
        {"a read-only grant stays and the grant is added", {readOnly}, {added, readOnly}},
        {"a full-mask denial is no grant", {fullDenial}, {fullDenial, added}},
        {"a generic-all grant is enough",
         {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, kGuests}},
         {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, kGuests}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole list, so entries added by the case before do not carry
        // over.
        setDacl(station.get(), c.before);
        station.addAccess(sidFromString(kGuests.c_str()).get(), WinStation::UseAccess);
        EXPECT_TRUE(sameEntries(daclOf(station.get()), c.after));
    }

    // No list at all stands for Everyone with every right, and is written out as such.
    setDacl(station.get(), {}, true);
    station.addAccess(sidFromString(kGuests.c_str()).get(), WinStation::UseAccess);
    // Adding one entry to a missing list without writing out Everyone would narrow access from
    // everybody to Guests alone.
    EXPECT_TRUE(sameEntries(daclOf(station.get()), {added, {ACCESS_ALLOWED_ACE_TYPE, 3, GENERIC_ALL, L"S-1-1-0"}}));
}

TEST(WinStation, AFailedGrantLeavesTheProcessStationAsItWas)
{
    HWINSTA before = GetProcessWindowStation();
    try {
        // The station name is good and the desktop name is not, so the failure comes after the
        // work on the station has begun.
        WinStation::grantGroupAccess(Access::Users, L"WinSta0", L"NoSuchDesktop");
        FAIL() << "granted";
    } catch (const vosexception& e) {
        EXPECT_NE(e.message.find(L"Unable to open desktop"), std::wstring::npos);
    }
    EXPECT_EQ(GetProcessWindowStation(), before);
    // A group number that is not accepted is reported as a bad argument, not as an
    // operating-system error.
    EXPECT_THROW(WinStation::grantGroupAccess(3, L"WinSta0", L"Default"), ArgumentException);
    EXPECT_THROW(WinStation(L"NoSuchStation", true), vosexception);
}

}  // namespace
