/*
 * Checks RunTime::Sid as the owner of a SID that also keeps the names looked up for it. A SID
 * comes in from a factory for a known group, a string, a raw pointer or a process, and is read
 * back as a string, a display text or an account with its domain and use. Loading replaces the SID
 * and drops the kept names, so their state depends on which call came last. Where Wine's accounts,
 * sizes or logon differ, the tests skip the part concerned.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>

#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/sid.h"
#include "platform/security_fixture.h"

namespace {

using RunTime::Sid;
using securitytest::sidFromString;

TEST(Sid, WellKnownGroupsHaveTheirStringsAndNames)
{
    struct Case {
        Sid sid;
        const wchar_t* text;
        const wchar_t* display;
    };
    const Case cases[] = {
        {Sid::admins(), L"S-1-5-32-544", L"BUILTIN\\Administrators"},
        {Sid::system(), L"S-1-5-18", L"NT AUTHORITY\\SYSTEM"},
        // No domain: the second look-up finds none either, and the text starts with the separator.
        {Sid::everyone(), L"S-1-1-0", L"\\Everyone"},
    };
    // Each case is taken by value, so the look-ups work on a modifiable copy and not on the const
    // table.
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.sid.toSidString(), c.text);
        EXPECT_TRUE(c.sid.isMapped());
        EXPECT_EQ(c.sid.toDisplayString(), c.display);
    }
}

TEST(Sid, CopiesOwnTheirSidAndKeepTheNames)
{
    Sid original = Sid::admins();
    // Looks the names up before the copy is made, so that there is a known use to carry over when
    // nameUse is compared below.
    original.accountName();
    Sid copy = original;
    // Different pointers with equal contents: the copy has its own memory and does not share the
    // original's.
    EXPECT_NE(copy.get(), original.get());
    EXPECT_TRUE(EqualSid(copy.get(), original.get()));
    EXPECT_EQ(copy.nameUse(), original.nameUse());

    // Loading another SID drops the names of the old one.
    copy.loadFromPSid(Sid::everyone().get());
    // nameUse reports what is stored and looks nothing up: Everyone can be mapped, yet its use
    // stays unknown until a look-up is made.
    EXPECT_EQ(copy.nameUse(), SidTypeUnknown);
    copy.loadFromPSid(nullptr);
    EXPECT_TRUE(copy.empty());
}

TEST(Sid, NineSubAuthoritiesCannotBeBuilt)
{
    try {
        // The system call that allocates a SID takes at most eight sub-authorities, so a count of
        // nine must end in an exception, not in a shortened SID.
        Sid sid(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, 5}}, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9);
        FAIL() << "built";
    } catch (const vosexception& e) {
        EXPECT_NE(e.message.find(L"Unable to allocate and initialize sid"), std::wstring::npos);
        EXPECT_EQ(e.trace.front().function, "RunTime::Sid::Sid");
    }
}

TEST(Sid, UnmappedSidShowsItsStringAndItsNameIsNoneMapped)
{
    Sid deleted = sidFromString(L"S-1-5-21-1-2-3-4242");
    ASSERT_FALSE(deleted.empty());
    EXPECT_FALSE(deleted.isMapped());
    // With no account to show, the display text falls back to the string form, whereas accountName
    // below throws.
    EXPECT_EQ(deleted.toDisplayString(), L"S-1-5-21-1-2-3-4242");
    try {
        deleted.accountName();
        FAIL() << "mapped";
    } catch (const VNoneMappedException& e) {
        // 1332 is ERROR_NONE_MAPPED, the system's code for a SID without an account.
        EXPECT_EQ(e.code, 1332u);
        EXPECT_EQ(e.trace.front().function, "RunTime::Sid::lookupByAccountNameAndDomain");
    }
}

TEST(Sid, LongAccountNameComesThroughTheSecondLookup)
{
    // The group's name has 35 characters, long enough to need the larger buffer of a second
    // look-up.
    Sid operators = sidFromString(L"S-1-5-32-579");
    if (securitytest::underWine() && !operators.isMapped())
        GTEST_SKIP() << "Wine's account table lacks this built-in group";
    ASSERT_TRUE(operators.isMapped());
    EXPECT_EQ(operators.accountName(), L"Access Control Assistance Operators");
    EXPECT_EQ(operators.domainName(), L"BUILTIN");
    EXPECT_EQ(operators.nameUse(), SidTypeAlias);
}

TEST(Sid, LookupReportsTheSizesItNeeds)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidLength = sizeof sid;
    wchar_t referenced[32];
    DWORD referencedLength = 32;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, L"BUILTIN\\Users", sid, &sidLength, referenced, &referencedLength, &use));
    Sid users;
    users.loadFromPSid(sid);
    EXPECT_EQ(users.toSidString(), L"S-1-5-32-545");
    // BU is the SDDL abbreviation for the built-in Users group, so it must give the same SID as
    // the look-up by name.
    EXPECT_EQ(sidFromString(L"BU").toSidString(), L"S-1-5-32-545");

    Sid admins = Sid::admins();
    wchar_t name[4];
    wchar_t domain[4];
    // Four characters are too few for either name, so the call fails and overwrites both lengths
    // with the sizes it needs.
    DWORD nameLength = 4;
    DWORD domainLength = 4;
    EXPECT_FALSE(LookupAccountSidW(nullptr, admins.get(), name, &nameLength, domain, &domainLength, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    if (securitytest::underWine() && nameLength == 14)
        GTEST_SKIP() << "Wine reports the sizes without the terminator";
    EXPECT_EQ(nameLength, 15u);   // "Administrators" and its terminator
    EXPECT_EQ(domainLength, 8u);  // "BUILTIN" and its terminator
}

TEST(Sid, ProcessUserFollowsTheThreadsImpersonation)
{
    Sid processUser;
    processUser.loadFromProcess(GetCurrentProcess());
    ASSERT_FALSE(processUser.empty());
    EXPECT_TRUE(processUser.isMapped());
    Sid owner;
    owner.loadFromProcessOwner(GetCurrentProcess());
    EXPECT_FALSE(owner.empty());

    if (securitytest::underWine())
        GTEST_SKIP() << "Wine logs any account on as the current user";
    UniqueHandle token;
    if (!LogonUserW(L"nobody", L".", L"", LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, token.put()))
        GTEST_SKIP() << "no account nobody to log on, or not root";
    {
        // Lives in its own block so that the thread reverts before the user is read again;
        // otherwise the last check would still see nobody. The destructor also reverts when an
        // assertion leaves the test early.
        securitytest::Impersonation as(token.get());
        ASSERT_TRUE(as.active());
        Sid impersonated;
        impersonated.loadFromProcess(GetCurrentProcess());
        EXPECT_EQ(impersonated.accountName(), L"nobody");
    }
    Sid after;
    after.loadFromProcess(GetCurrentProcess());
    EXPECT_TRUE(EqualSid(after.get(), processUser.get()));
}

}  // namespace
