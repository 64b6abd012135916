/*
 * Checks privilege switching, group membership, the filtering of denials and the taking over of
 * files against the live process token and real files. Access lists travel as Entry values (type,
 * flags, mask, SID string): listOf builds a list from them and entriesOf turns one back, so lists
 * are compared by content. Tests of a weaker caller put a filtered token on the thread through
 * Impersonation, and the object's scope bounds that state. The file tests share a fixture that
 * makes one small file per test and skips under Wine.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/acl.h"
#include "platform/object_security.h"
#include "platform/security_fixture.h"
#include "support/machine_root.h"

namespace {

using RunTime::Access;
using RunTime::Acl;
using RunTime::Sid;
using securitytest::entriesOf;
using securitytest::Entry;
using securitytest::listOf;

// Compares whole entries and ignores order and repeats, so callers also check the list's size to
// catch entries that should have gone.
bool contains(const std::vector<Entry>& entries, const Entry& wanted)
{
    for (const auto& e : entries)
        if (e == wanted)
            return true;
    return false;
}

Sid processUser()
{
    Sid user;
    user.loadFromProcess(GetCurrentProcess());
    return user;
}

// Returns 0 when the privilege is not held or a call fails. A held but disabled privilege can have
// attributes of 0 too, so the top bit is added to tell the cases apart: held and disabled reads
// 0x80000000, held and enabled also has SE_PRIVILEGE_ENABLED set.
DWORD privilegeAttributes(const wchar_t* name)
{
    LUID luid{};
    UniqueHandle token;
    DWORD length = 0;
    if (!LookupPrivilegeValueW(nullptr, name, &luid) ||
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return 0;
    // Called with no buffer, this only reports the size needed; its failure is expected and the
    // second call fills the block.
    GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &length);
    std::vector<BYTE> block(length);
    if (!GetTokenInformation(token.get(), TokenPrivileges, block.data(), length, &length))
        return 0;
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(block.data());
    // A LUID is a struct without a comparison operator, so both halves are compared.
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
        if (privileges->Privileges[i].Luid.LowPart == luid.LowPart &&
            privileges->Privileges[i].Luid.HighPart == luid.HighPart)
            return privileges->Privileges[i].Attributes | 0x80000000u;  // top bit: held
    return 0;
}

TEST(Access, PrivilegesAreEnabledDisabledAndReportedWhenNotHeld)
{
    ASSERT_TRUE(Access::privilegeExist(L"SeBackupPrivilege")) << "the tests run as an administrator";
    Access::enablePrivilege(L"SeBackupPrivilege");
    EXPECT_TRUE(privilegeAttributes(L"SeBackupPrivilege") & SE_PRIVILEGE_ENABLED);

    UniqueHandle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.put()));
    // One entry with attributes 0 disables the privilege and leaves it in the token; only
    // SE_PRIVILEGE_REMOVED would take it out.
    TOKEN_PRIVILEGES off{1, {{{0, 0}, 0}}};
    LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &off.Privileges[0].Luid);
    ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &off, sizeof off, nullptr, nullptr));
    // Masking both bits and expecting just the top one proves two things at once: the privilege is
    // still held, and it is no longer enabled.
    EXPECT_EQ(privilegeAttributes(L"SeBackupPrivilege") & (0x80000000u | SE_PRIVILEGE_ENABLED), 0x80000000u);
    // Held but disabled still counts as existing.
    EXPECT_TRUE(Access::privilegeExist(L"SeBackupPrivilege"));

    // A name the system does not know fails with another code than a known privilege missing from
    // the token, which is tried further down.
    try {
        Access::enablePrivilege(L"SeNoSuchThingPrivilege");
        ADD_FAILURE() << "found";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    }

    // The impersonation lasts to the end of the test, so whatever needs the full token has to come
    // before it.
    UniqueHandle filtered = securitytest::filteredToken();
    ASSERT_TRUE(filtered);
    securitytest::Impersonation as(filtered.get());
    ASSERT_TRUE(as.active());
    // The skip comes this late so that the checks above still run under Wine.
    if (securitytest::underWine() && Access::privilegeExist(L"SeDebugPrivilege"))
        GTEST_SKIP() << "Wine's restricted tokens keep every privilege";
    EXPECT_FALSE(Access::privilegeExist(L"SeDebugPrivilege"));
    try {
        Access::enablePrivilege(L"SeDebugPrivilege");
        ADD_FAILURE() << "enabled a privilege the token lacks";
    } catch (const vosexception& e) {
        // AdjustTokenPrivileges returns success even when it assigned nothing and tells so only
        // through the last error, so a caller that looked at the return value alone would miss
        // this case.
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
        EXPECT_NE(e.message.find(L"Unable to adjust privilege (SeDebugPrivilege)"), std::wstring::npos);
    }
}

TEST(Access, DenyOnlyGroupsMakeNoMembership)
{
    // A null token stands for the caller's current identity: the same call gives false under the
    // filtered token below and true again once that scope has ended.
    EXPECT_TRUE(Access::isAdministrator(nullptr));
    UniqueHandle process;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, process.put()));
    EXPECT_TRUE(Access::isAdministrator(process.get()));
    EXPECT_EQ(Access::builtinGroup(process.get()), Access::Administrators);

    // A filtered administrator holds Administrators for denials only: neither an administrator
    // nor in that group.
    UniqueHandle filtered = securitytest::filteredToken();
    ASSERT_TRUE(filtered);
    EXPECT_FALSE(Access::isAdministrator(filtered.get()));
    EXPECT_EQ(Access::builtinGroup(filtered.get()), Access::Users);
    {
        securitytest::Impersonation as(filtered.get());
        ASSERT_TRUE(as.active());
        EXPECT_FALSE(Access::isAdministrator(nullptr));
    }
    EXPECT_TRUE(Access::isAdministrator(nullptr));
}

TEST(Access, WithoutOwnDenialsKeepsEveryonesAndOthers)
{
    // Denials that hit the caller are dropped: those of its own account, of Administrators
    // (S-1-5-32-544) and of the system account (S-1-5-18). The denials of Everyone (S-1-1-0) and
    // Guests (S-1-5-32-546) stay, and so does the grant to the user, so six entries become three.
    const std::wstring user = processUser().toSidString();
    Acl source = listOf({{ACCESS_DENIED_ACE_TYPE, 0, DELETE, user},
                         {ACCESS_DENIED_ACE_TYPE, 0, DELETE, L"S-1-5-32-544"},
                         {ACCESS_DENIED_ACE_TYPE, 0, DELETE, L"S-1-5-18"},
                         {ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, L"S-1-1-0"},
                         {ACCESS_DENIED_ACE_TYPE, 0, DELETE, L"S-1-5-32-546"},
                         {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, user}});
    std::vector<Entry> kept = entriesOf(Access::withoutOwnDenials(source).get());
    std::vector<Entry> expected = {{ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, L"S-1-1-0"},
                                   {ACCESS_DENIED_ACE_TYPE, 0, DELETE, L"S-1-5-32-546"},
                                   {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, user}};
    EXPECT_EQ(kept.size(), expected.size());
    for (const auto& e : expected)
        EXPECT_TRUE(contains(kept, e)) << std::string(e.sid.begin(), e.sid.end());
}

// A skip in SetUp keeps the test body from running, so the bodies may count on the file being
// there and on a real access list.
class FileSecurity : public testing::Test {
protected:
    void SetUp() override
    {
        if (securitytest::underWine())
            GTEST_SKIP() << "Wine keeps no access list on files here and checks none";
        path_ = dir_.winPath() + L"\\guarded.txt";
        // The stream is a temporary and closes at the end of this statement, so no open handle is
        // left on the file when its security changes.
        std::ofstream(dir_.path() + "/guarded.txt") << "data";
    }
    const wchar_t* path() const { return path_.c_str(); }

    testsupport::TempDir dir_;
    std::wstring path_;
};

TEST_F(FileSecurity, TakingOwnershipGrantsAccessOnAFileThatDeniedIt)
{
    const std::wstring user = processUser().toSidString();
    // Someone else owns the file, denies this account DELETE and lets users read it.
    Access::enablePrivilege(L"SeRestorePrivilege");
    // The owner is changed first, while the file's first list still allows it. Naming an owner
    // other than the caller is what needs SeRestorePrivilege.
    Sid system = Sid::system();
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    system.get(), nullptr, nullptr, nullptr),
              0u);
    // One entry of each kind that the takeover treats differently: a denial of the caller, a
    // denial of Everyone, a grant to a built-in group and a grant to an account that is expected
    // to be gone afterwards.
    Acl before = listOf({{ACCESS_DENIED_ACE_TYPE, 0, DELETE, user},
                         {ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, L"S-1-1-0"},
                         {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, L"S-1-5-32-545"},
                         {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, L"S-1-5-21-1-2-3-4242"}});
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, before.get(), nullptr),
              0u);
    // The same call as the one before, now refused. This proves the file is really out of reach,
    // so the later success can only come from the takeover.
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, before.get(), nullptr),
              static_cast<DWORD>(ERROR_ACCESS_DENIED))
        << "not the owner and no WRITE_DAC: the list cannot be written";

    // The long-path form goes in here, while the result is read back below through the plain path
    // to the same file.
    Access::takeOwnershipAndGrant((L"\\\\?\\" + path_).c_str(), SE_FILE_OBJECT, DELETE | FILE_WRITE_ATTRIBUTES);

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &descriptor),
              0u);
    // The owner and list pointers point into this descriptor, so it has to live until the last use
    // of dacl at the end of the test.
    UniqueLocal held(descriptor);
    // The token's default owner may be a group such as Administrators, so it is loaded separately
    // and not taken to be the user.
    Sid processOwner;
    processOwner.loadFromProcessOwner(GetCurrentProcess());
    EXPECT_TRUE(EqualSid(owner, processOwner.get()));
    std::vector<Entry> after = entriesOf(dacl);
    // Flags of 3 are object inherit (1) plus container inherit (2). The read grant went in as
    // GENERIC_READ and comes back as FILE_GENERIC_READ, because the file system maps generic
    // rights to its own.
    const std::vector<Entry> expected = {
        {ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, L"S-1-1-0"},
        {ACCESS_ALLOWED_ACE_TYPE, 3, DELETE | FILE_WRITE_ATTRIBUTES, processOwner.toSidString()},
        {ACCESS_ALLOWED_ACE_TYPE, 3, DELETE | FILE_WRITE_ATTRIBUTES, L"S-1-5-18"},
        {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, L"S-1-5-32-545"},
    };
    EXPECT_EQ(after.size(), expected.size());
    for (const auto& e : expected)
        EXPECT_TRUE(contains(after, e)) << std::string(e.sid.begin(), e.sid.end());
    // The denial of Everyone comes first, then the grants.
    EXPECT_EQ(after.front().type, ACCESS_DENIED_ACE_TYPE);

    // As the owner now, the list can be written again.
    EXPECT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
              0u);
}

// A null list means no protection at all, unlike an empty list, which grants nothing. getSecurity
// has to express that as a real list with one entry: full access for Everyone, inherited by files
// and folders.
TEST_F(FileSecurity, NoListReadsAsEveryoneFullAccess)
{
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(entriesOf(Access::getSecurity(path(), SE_FILE_OBJECT).get()),
              (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, 3, GENERIC_ALL, L"S-1-1-0"}}));
}

// Needs no file, only a path that does not exist, so it stands outside the fixture and also runs
// under Wine.
TEST(Access, MessagesShowTheNameWithoutTheLongPathPrefix)
{
    try {
        Access::getSecurity(L"\\\\?\\C:\\no such folder\\file.txt", SE_FILE_OBJECT);
        FAIL() << "read";
    } catch (const vosexception& e) {
        EXPECT_NE(e.message.find(L"Unable to get the object (C:\\no such folder\\file.txt) security info"),
                  std::wstring::npos);
    }
}

}  // namespace
