/*
 * Runs directory and file renames, privilege switches and the choice of a temporary folder against
 * real folders. Most tests write a source and a destination tree, take snapshots of them as sets
 * of relative paths, make one call and compare the snapshots again, together with the exception,
 * its trace records and the logged texts. Snapshots must be taken before the call, because a
 * rename that succeeds leaves little or nothing at the source. Privileges and the TMP variable
 * belong to the whole process, so tests that change them put them back before their checks go on.
 * Where Wine behaves differently, a test skips or leaves out the single case.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <system_error>
#include <string>
#include <vector>

#include "core/directory.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/security_descriptor.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "file_tree_fixture.h"
#include "platform/file_rename.h"
#include "platform/sid.h"
#include "support/checks.h"

namespace {

using namespace treetest;
using testsupport::thrown;

// Looks the name up as a LUID and searches the process token for it. False means disabled, not
// held, unknown name or unreadable token alike, so a false result alone does not prove that the
// token holds the privilege.
bool privilegeEnabled(const wchar_t* name)
{
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return false;
    // The size is fixed: a privilege list that does not fit makes the query fail, and the function
    // then returns false.
    std::vector<BYTE> buffer(4096);
    DWORD size = 0;
    const BOOL read =
        GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    LUID luid;
    if (!read || !LookupPrivilegeValueW(nullptr, name, &luid))
        return false;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const auto& held = privileges->Privileges[i];
        // LUID has no comparison operator, so both halves are compared. A privilege that is held
        // but switched off is found here and still gives false.
        if (held.Luid.LowPart == luid.LowPart && held.Luid.HighPart == luid.HighPart)
            return (held.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

// Both the function and the line must match one and the same trace point. The numbers the tests
// pass are therefore tied to the places in the rename code that leave these records, and have to
// follow when those lines move.
bool hasRecord(const vexception& error, const char* function, int line)
{
    for (const auto& point : error.trace)
        if (point.function == function && point.line == line)
            return true;
    return false;
}

// A trailing backslash asks for a directory without a file. The five entries give a snapshot of
// seven, because treeOf also reports "sub\" and "sub\deeper\", which are created on the way to
// their files.
const std::vector<std::wstring> kTree = {L"a.txt", L"b.txt", L"sub\\c.txt", L"sub\\deeper\\d.txt", L"empty\\"};

// Members are destroyed in reverse order, so the work folder is removed while root_ still exists.
// Keep root_ declared first.
class FileRename : public ::testing::Test {
protected:
    testsupport::MachineRoot root_;
    WorkFolder work_;
};

TEST_F(FileRename, FreeNameOnTheSameVolumeIsOneMove)
{
    const std::wstring source = work_ / L"src";
    writeTree(source, kTree);
    const auto tree = treeOf(source);
    VDirectory::rename(source, work_ / L"dst", 0);
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(treeOf(work_ / L"dst"), tree);
}

// Refused before anything moves, and with the privileges back off.
void expectRefused(const std::wstring& source, const std::wstring& destination, DWORD flags, const wchar_t* text,
                   int line)
{
    // Names the destination and the flags in each failure below, since one test calls this helper
    // in a loop.
    SCOPED_TRACE(narrow(destination) + " flags " + std::to_string(flags));
    const auto tree = treeOf(source);
    const auto error = thrown<vexception>([&] { RunTime::renameDir(source, destination, flags); });
    // Guards the dereferences below. It leaves only this helper, so a calling loop still goes on
    // to its next destination.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, formatString(text, destination));
    // Two records of renameDir are expected: the given line tells which check refused, while 869
    // is common to the refusals tested here.
    EXPECT_TRUE(hasRecord(*error, "renameDir", line));
    EXPECT_TRUE(hasRecord(*error, "renameDir", 869));
    EXPECT_EQ(treeOf(source), tree);
    EXPECT_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
    EXPECT_FALSE(privilegeEnabled(L"SeSecurityPrivilege"));
}

TEST_F(FileRename, ExistingDestinationWithoutFlagsIsRefusedWhateverItIs)
{
    writeTree(work_ / L"src", kTree);
    writeTree(work_.path(), {L"dir\\", L"file.txt"});
    for (const wchar_t* destination : {L"dir", L"file.txt"})
        expectRefused(work_ / L"src", work_ / destination, 0, L"Directory %s already exists", 809);
}

TEST_F(FileRename, ExistingFileIsRefusedWithFlags)
{
    if (underWine())
        GTEST_SKIP() << "Wine lets MoveFileEx replace a file with a directory";
    writeTree(work_ / L"src", kTree);
    writeTree(work_.path(), {L"file.txt"});
    // With the replace flag a file in the way gets its own text and its own record, 811 instead of
    // 809.
    expectRefused(work_ / L"src", work_ / L"file.txt", MOVEFILE_REPLACE_EXISTING, L"File %s already exists", 811);
}

TEST_F(FileRename, MergeThatMeetsAFileOnBothSidesMovesEverythingBack)
{
    const std::wstring source = work_ / L"src";
    const std::wstring destination = work_ / L"dst";
    writeTree(source, kTree);
    // "keep.txt" exists only at the destination. It shows that moving back neither removes the
    // destination's own files nor carries them into the source.
    writeTree(destination, {L"b.txt", L"keep.txt"});
    const auto sourceTree = treeOf(source);
    const auto destinationTree = treeOf(destination);

    // "a.txt" moves first; "b.txt" is on both sides.
    const auto error =
        thrown<VAlreadyExistsException>([&] { RunTime::renameDir(source, destination, MOVEFILE_REPLACE_EXISTING); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(hasRecord(*error, "renameFile", 785));
    // "a.txt" had already reached the destination when "b.txt" collided, so equal snapshots on
    // both sides mean that it was moved back.
    EXPECT_EQ(treeOf(source), sourceTree);
    EXPECT_EQ(treeOf(destination), destinationTree);
    EXPECT_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
}

// The merged directory cannot go back whole without taking the destination's own file along:
// it stays merged, and the split is logged beside the error.
TEST_F(FileRename, RollbackNeverTakesTheDestinationsOwnEntries)
{
    const std::wstring source = work_ / L"src";
    const std::wstring destination = work_ / L"dst";
    // Both sides have "a-dir" with a different file in it, so that directory merges without a
    // clash. The clash comes at "z.txt", after the merge is done.
    writeTree(source, {L"a-dir\\moved.txt", L"z.txt"});
    writeTree(destination, {L"a-dir\\keep.txt", L"z.txt"});

    // Created before the rename, so that the texts logged during the call can be read afterwards.
    LogRecorder errors;
    const auto error =
        thrown<VAlreadyExistsException>([&] { RunTime::renameDir(source, destination, MOVEFILE_REPLACE_EXISTING); });
    ASSERT_TRUE(error);
    // "moved.txt" stays beside "keep.txt", and the source keeps only "z.txt": its "a-dir" is gone,
    // not left behind empty.
    EXPECT_EQ(treeOf(destination),
              (std::set<std::wstring>{L"a-dir\\", L"a-dir\\keep.txt", L"a-dir\\moved.txt", L"z.txt"}));
    EXPECT_EQ(treeOf(source), std::set<std::wstring>{L"z.txt"});
    // One and the same text must hold both words, so a message about a split elsewhere does not
    // count.
    const std::vector<std::wstring> errorTexts = errors.texts(LogManager::Error);
    const bool logged = std::any_of(errorTexts.begin(), errorTexts.end(), [](const std::wstring& text) {
        return text.find(L"split") != std::wstring::npos && text.find(L"a-dir") != std::wstring::npos;
    });
    EXPECT_TRUE(logged);
}

// A directory cannot be moved into itself, so "inner", which holds the destination, has to stay
// with its "own.txt". Its siblings move: "a.txt" becomes "inner\dst\a.txt" and "other\b.txt"
// becomes "inner\dst\other\b.txt".
TEST_F(FileRename, DestinationInsideTheSourceKeepsItsContainingChildAndTheSource)
{
    const std::wstring source = work_ / L"src";
    writeTree(source, {L"a.txt", L"inner\\own.txt", L"other\\b.txt"});
    const std::wstring destination = source + L"\\inner\\dst";

    RunTime::renameDir(source, destination, 0);
    EXPECT_EQ(treeOf(source),
              (std::set<std::wstring>{L"inner\\", L"inner\\own.txt", L"inner\\dst\\", L"inner\\dst\\a.txt",
                                      L"inner\\dst\\other\\", L"inner\\dst\\other\\b.txt"}));
}

// The rollback itself fails: the helper puts a new "a.txt" into the source once the rename has
// moved the old one out, while "b.txt", held open, holds the rename up.
TEST_F(FileRename, FailedRollbackKeepsTheFirstErrorAndLeavesTheSplitVisible)
{
    const std::wstring source = work_ / L"src";
    const std::wstring destination = work_ / L"dst";
    writeTree(source, {L"a.txt", L"b.txt"});
    writeTree(destination, {L"keep.txt"});
    // Opened without delete sharing, "b.txt" cannot be renamed while the holder lives, which gives
    // the rename its sharing violation.
    Holder holder(source + L"\\b.txt", false);
    // Must run before the rename starts, because renameDir does not return until it has given up
    // on "b.txt" and tried to move "a.txt" back.
    auto recreator = testsupport::startProgram(narrow(nativePath(proctest::helperPath()).wstring()),
                                               {"recreate", narrow(source + L"\\a.txt"), "60000"});

    LogRecorder errors;
    const auto error =
        thrown<VSharingViolationException>([&] { RunTime::renameDir(source, destination, MOVEFILE_REPLACE_EXISTING); });
    // The helper has to be finished before the source tree is compared, as it writes into that
    // tree.
    testsupport::waitProgram(recreator);
    // Both failures are logged: the one reported and the one that left the tree split.
    const std::vector<std::wstring> errorTexts = errors.texts(LogManager::Error);
    const auto split = std::find_if(errorTexts.begin(), errorTexts.end(),
                                    [](const std::wstring& text) { return text.find(L"split") != std::wstring::npos; });
    // Guards the dereference of split in the next checks.
    ASSERT_NE(split, errorTexts.end());
    // A single text carries both causes: 32 is the sharing violation on "b.txt" that stopped the
    // rename, 183 the already existing "a.txt" that stopped the way back.
    EXPECT_NE(split->find(L"(Error code 32)"), std::wstring::npos) << narrow(*split);
    EXPECT_NE(split->find(L"(Error code 183)"), std::wstring::npos) << narrow(*split);
    ASSERT_TRUE(error);
    // The caller gets the first failure, not the one from the rollback, and its message names the
    // process that holds the file.
    EXPECT_TRUE(hasRecord(*error, "renameFile", 782));
    EXPECT_NE(error->message.find(L"Processes: PID(" + std::to_wstring(holder.pid()) + L")"), std::wstring::npos)
        << narrow(error->message);
    // The moved file could not go back over the new one: both stay where they are.
    EXPECT_EQ(treeOf(destination), (std::set<std::wstring>{L"a.txt", L"keep.txt"}));
    // The "a.txt" here is the helper's new one, the moved one is at the destination, and "b.txt"
    // never left.
    EXPECT_EQ(treeOf(source), (std::set<std::wstring>{L"a.txt", L"b.txt"}));
}

// With no attempt allowed nothing is moved, and returning normally would look like success. Zero
// and a negative count must both throw, with renameFile as the first trace record.
TEST_F(FileRename, RenameFileWithoutAttemptsIsAnError)
{
    writeTree(work_.path(), {L"a.txt"});
    for (int attempts : {0, -1}) {
        SCOPED_TRACE(attempts);
        const auto error =
            thrown<vexception>([&] { RunTime::renameFile(work_ / L"a.txt", work_ / L"b.txt", attempts); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->trace.front().function, "renameFile");
        EXPECT_TRUE(exists(work_ / L"a.txt"));
        EXPECT_FALSE(exists(work_ / L"b.txt"));
    }
}

TEST(FilePrivilege, APrivilegeTheTokenLacksIsAnError)
{
    // AdjustTokenPrivileges returns success even when the token lacks the privilege, and only the
    // last error, 1300 (ERROR_NOT_ALL_ASSIGNED), tells. Accounts normally do not hold
    // SeCreateTokenPrivilege, so it serves as the missing one.
    const auto error = thrown<vosexception>([] { RunTime::setPrivilege(L"SeCreateTokenPrivilege", true); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(testsupport::endsWith(error->message, L"AdjustTokenPrivileges")) << narrow(error->message);
    EXPECT_NE(error->message.find(L"1300"), std::wstring::npos) << narrow(error->message);
    // Needs a token that holds the restore privilege. It ends switched off, because other tests in
    // this process check for that.
    EXPECT_NO_THROW(RunTime::setPrivilege(L"SeRestorePrivilege", true));
    EXPECT_TRUE(privilegeEnabled(L"SeRestorePrivilege"));
    EXPECT_NO_THROW(RunTime::setPrivilege(L"SeRestorePrivilege", false));
    EXPECT_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
}

// Gives the folder an access list of exactly these entries (none at all when allowEntries is
// empty and noList is set), or the owner; false when the system refuses.
struct Allow {
    // Borrowed: the SID must live until setList returns, which copies it into the list.
    PSID sid;
    DWORD mask;
    // Inheritance flags of the entry; 0 makes it apply to the folder alone and not to what is
    // created in it.
    BYTE flags;
};
bool setList(const std::wstring& folder, const std::vector<Allow>& allowEntries, bool noList)
{
    std::vector<BYTE> acl(1024);
    auto* list = reinterpret_cast<PACL>(acl.data());
    InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION);
    for (const Allow& entry : allowEntries)
        AddAccessAllowedAceEx(list, ACL_REVISION, entry.flags, entry.mask, entry.sid);
    // The system call takes a non-const name, hence the copy.
    std::wstring name = folder;
    // A null list and an empty one are opposites: null grants everyone full access, an empty list
    // grants nobody anything.
    return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 noList ? nullptr : list, nullptr) == ERROR_SUCCESS;
}
// Naming an owner other than the caller takes the restore privilege, which is on only around that
// call. The owner is then read back, because a system may report success without keeping it; only
// a matching owner counts as set.
bool setOwner(const std::wstring& folder, PSID owner)
{
    RunTime::setPrivilege(L"SeRestorePrivilege", true);
    std::wstring name = folder;
    const bool set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                                           nullptr, nullptr) == ERROR_SUCCESS;
    RunTime::setPrivilege(L"SeRestorePrivilege", false);
    PSID kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    RunTime::getFileSecurityInfo(folder, OWNER_SECURITY_INFORMATION, &kept, nullptr, nullptr, nullptr, &descriptor);
    // Compared before the descriptor is freed, as kept may point into it.
    const bool same = kept && EqualSid(kept, owner);
    LocalFree(descriptor);
    return set && same;
}

// A temporary folder that another account owns or may write to can hold what it planted there:
// the handler then works in a fresh folder of its own inside it, and touches nothing of what was
// there.
TEST_F(FileRename, TempFolderOpenToOthersGivesAFreshPrivateFolder)
{
    const VSID everyone = VSID::everyone();
    const VSID admins = VSID::admins();
    // Five subauthorities follow the count: S-1-5-21-1-2-3-1001, an account other than the one
    // running the test.
    RunTime::Sid another(SECURITY_NT_AUTHORITY, 5, 21, 1, 2, 3, 1001);
    const std::wstring outside = work_ / L"outside";
    writeTree(outside, {L"victim.txt"});
    const auto outsideTree = treeOf(outside);
    const struct {
        const char* what;
        // Changes the folder's access list or owner; false means the system did not take the
        // change.
        std::function<bool(const std::wstring&)> open;
        // True when tempPath should return the folder itself, false when it should make a new one
        // inside it.
        bool usedAsItIs;
    } cases[] = {
        {"made by the test", [](const std::wstring&) { return true; }, true},
        {"others may read",
         [&](const std::wstring& f) {
             // Reading alone lets nobody plant a file, so the folder stays in use.
             return setList(f, {{admins.get(), GENERIC_ALL, 0}, {everyone.get(), FILE_GENERIC_READ, 0}}, false);
         },
         true},
        {"others may do everything",
         [&](const std::wstring& f) {
             return setList(f, {{everyone.get(), GENERIC_ALL, 0}}, false);
         },
         false},
        {"others may add files",
         [&](const std::wstring& f) {
             // The right to add files is enough to turn the folder down, even without any other
             // right.
             return setList(f, {{admins.get(), GENERIC_ALL, 0}, {everyone.get(), FILE_ADD_FILE, 0}}, false);
         },
         false},
        {"no list at all", [&](const std::wstring& f) { return setList(f, {}, true); }, false},
        {"owned by another account", [&](const std::wstring& f) { return setOwner(f, another.get()); }, false},
    };
    testsupport::LeftOut leftOut;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::wstring folder = work_ / (L"temp" + std::to_wstring(i));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        std::error_code error;
        // The planted link points at a file outside the folder. Deleting through it would show as
        // a change in outsideTree.
        std::filesystem::create_symlink(nativePath(outside + L"\\victim.txt"), nativePath(folder + L"\\planted.flag"),
                                        error);
        // Creating links may not be permitted; an ordinary file then stands in for the link.
        if (error)
            writeTree(folder, {L"planted.flag"});
        if (!cases[i].open(folder)) {
            EXPECT_TRUE(underWine()) << "the list or owner could not be set";
            leftOut.add(cases[i].what, "Wine keeps no owner but the user's");
            continue;
        }
        LogRecorder log;
        // TMP is set only around the one call, so the rest of the test and later tests do not see
        // this folder.
        testsupport::setVariable("TMP", narrow(folder).c_str());
        const std::wstring path = RunTime::tempPath();
        testsupport::setVariable("TMP", nullptr);
        const std::vector<std::wstring> warnings = log.texts(LogManager::Warning);

        if (cases[i].usedAsItIs) {
            EXPECT_EQ(path, folder + L"\\");
            EXPECT_TRUE(warnings.empty());
        } else {
            // rfind with position 0 is a prefix test: the path must start with the folder, a
            // backslash and an opening brace.
            ASSERT_EQ(path.rfind(folder + L"\\{", 0), 0u) << narrow(path);
            EXPECT_EQ(path.back(), L'\\');
            // The new folder is empty, so "planted.flag" was not taken over into it.
            EXPECT_TRUE(treeOf(path).empty());
            // The substitute shows the private list in the folder's mode; Wine keeps its own rules.
            if (!underWine()) {
                const auto perms = std::filesystem::status(nativePath(path)).permissions();
                EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                          std::filesystem::perms::none);
            }
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(L"'" + folder + L"\\' is open to other accounts"), std::wstring::npos)
                << narrow(warnings[0]);
        }
        EXPECT_EQ(treeOf(outside), outsideTree);
        // Gives the test back the right to remove what it made.
        setList(folder, {}, true);
    }
    // Comes after the loop so that a left-out case does not keep the others from running.
    SKIP_LEFT_OUT(leftOut);
}

class FileRenameOnTwoDrives : public TwoVolumes {};

TEST_F(FileRenameOnTwoDrives, TreeIsRebuiltOnTheOtherVolumeAndTheSourceRecycled)
{
    WorkFolder from(L'C');
    WorkFolder to(L'D');
    const std::wstring source = from / L"src";
    writeTree(source, kTree);
    const auto tree = treeOf(source);
    // Proves first that a plain move fails between these drives. On a single volume the rename
    // below would pass without rebuilding anything.
    ASSERT_FALSE(MoveFileExW(source.c_str(), (to / L"dst").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));

    RunTime::renameDir(source, to / L"dst", 0);
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(treeOf(to / L"dst"), tree);
}

TEST_F(FileRenameOnTwoDrives, TempPathIsMadeForItsOwnerOnly)
{
    // The test does not create this folder: tempPath has to. The process id keeps runs at the same
    // time apart.
    const std::wstring folder = L"D:\\temp-" + std::to_wstring(GetCurrentProcessId());
    testsupport::setVariable("TMP", narrow(folder).c_str());
    const std::wstring path = RunTime::tempPath();
    testsupport::setVariable("TMP", nullptr);
    EXPECT_EQ(path, folder + L"\\");
    EXPECT_TRUE(exists(folder));
    if (underWine())
        GTEST_SKIP() << "Wine keeps no access list on files: it reports one made from the Unix mode";
    const auto perms = std::filesystem::status(nativePath(folder)).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

}  // namespace
