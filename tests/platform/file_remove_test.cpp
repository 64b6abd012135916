/*
 * Checks the removal of files and trees, in place and through a recycler folder on the same
 * volume, with most weight on what a removal must leave alone: link targets, files held open and
 * files with a second name. A case builds files in the fixture's work folder, runs the removal,
 * and compares what still exists, the exception and the Warnings. The recycler outlasts a single
 * call, so its content is noted before and compared after, and a log recorder must exist before
 * the call it watches. Where the system cannot set up or carry out a case, the reason is collected
 * and reported as a skip at the end of the test.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crash_dump.h"
#include "core/file.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/win32_error.h"
#include "file_tree_fixture.h"
#include "platform/file_remove.h"
#include "support/checks.h"
#include "support/links.h"

namespace {

using namespace treetest;
using testsupport::makeDirectoryLink;
using testsupport::makeFileLink;
using testsupport::makeHardLink;
using testsupport::thrown;

const std::wstring kRecyclerTail = L"\\Recycler\\{86066D57-9347-46a7-B4DB-971D9EF36D29}";

class FileRemove : public ::testing::Test {
protected:
    // Members are made in this order and destroyed in reverse, so the machine root is there before
    // the work folder and outlives it.
    testsupport::MachineRoot root_;
    WorkFolder work_;
};

TEST_F(FileRemove, MissingFileIsRemovedAlreadyButAMissingFolderFails)
{
    // A file that is not there is the wanted result already, so it is no error; a missing folder
    // points to a wrong path and throws, whichever way is asked for.
    for (bool toRecycler : {false, true}) {
        SCOPED_TRACE(toRecycler ? "recycler" : "in place");
        EXPECT_NO_THROW(RunTime::removeFile(work_ / L"absent.txt", false, toRecycler, 0, 0));
        const auto error = thrown<VPathNotFoundException>(
            [&] { RunTime::removeFile(work_ / L"no-folder\\absent.txt", false, toRecycler, 0, 0); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->trace.front().function, "removeFile");
        EXPECT_EQ(error->trace.front().line, toRecycler ? 631 : 654);
    }
}

TEST_F(FileRemove, ReadOnlyFileNeedsForceInPlace)
{
    const std::wstring file = work_ / L"ro.txt";
    writeTree(work_.path(), {L"ro.txt"});
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));

    // Windows refuses to delete a read-only file, and without force the attribute is not cleared,
    // so the error comes through and the file stays. The message ends with the long form of the
    // path.
    const auto error = thrown<VAccessDeniedException>([&] { RunTime::removeFile(file, false, false, 1, 1); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(testsupport::endsWith(error->message, L"DeleteFile '" + VFileName::toLongPath(file) + L"'"))
        << narrow(error->message);
    EXPECT_TRUE(exists(file));

    VFile::remove(file, true, false, 0, 0);
    EXPECT_FALSE(exists(file));
}

TEST_F(FileRemove, ReadOnlyFileMovedToTheRecyclerStaysThere)
{
    const std::wstring file = work_ / L"ro.txt";
    writeTree(work_.path(), {L"ro.txt"});
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::wstring recycler = RunTime::recyclerPath(file);
    const auto before = treeOf(recycler);

    // A read-only file can be renamed but not deleted: the move takes it out of its folder, the
    // delete in the recycler fails, and the call still returns without an exception. One more
    // entry than before is the proof.
    RunTime::removeFile(file, false, true, 0, 0);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(treeOf(recycler).size(), before.size() + 1);
}

TEST_F(FileRemove, ClearingReadOnlyKeepsTheHiddenAttribute)
{
    const std::wstring file = work_ / L"both.txt";
    writeTree(work_.path(), {L"both.txt"});
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & kKept, kKept);

    // The second argument holds the bits to clear, not the new attributes: from read-only and
    // hidden, 1 | 2 = 3, clearing 1 leaves 2, which is hidden.
    RunTime::setFileAttributes(file, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & kKept, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    // The folder's own listing must agree with the query by path, so the attributes are read both
    // ways.
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(file.c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_EQ(data.dwFileAttributes & kKept, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));

    const auto error = thrown<VFileNotFoundException>([&] { RunTime::setFileAttributes(work_ / L"absent", 1); });
    ASSERT_TRUE(error);
}

TEST_F(FileRemove, LockedFileFailsAfterTheForcedAttemptWithItsLongPath)
{
    const std::wstring file = work_ / L"locked.txt";
    writeTree(work_.path(), {L"locked.txt"});
    // The holder does not share deletion. Force can clear an attribute but cannot end another's
    // handle, so the sharing violation stands and the file stays.
    Holder holder(file, false);

    const auto error = thrown<VSharingViolationException>([&] { RunTime::removeFile(file, true, false, 0, 0); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(testsupport::endsWith(error->message, L"DeleteFile '" + VFileName::toLongPath(file) + L"'"))
        << narrow(error->message);
    EXPECT_TRUE(exists(file));
}

TEST_F(FileRemove, HeldFileWithDeleteSharingLeavesThroughTheRecyclerAtOnce)
{
    const std::wstring file = work_ / L"shared.txt";
    writeTree(work_.path(), {L"shared.txt"});
    Holder holder(file, true);

    // A file deleted in place can keep its name taken until the last handle is closed. The move to
    // the recycler gives it another name first, so the holder's handle no longer ties up this one.
    RunTime::removeFile(file, false, true, 0, 0);
    EXPECT_FALSE(exists(file));
    // The name is free again at once, even though the holder still has the file open.
    writeTree(work_.path(), {L"shared.txt"});
    EXPECT_TRUE(exists(file));
}

TEST_F(FileRemove, RecyclerOfAVolumeIsMadeOnceAndSharedByItsPaths)
{
    // The path itself need not exist, as its volume alone decides: a\b.txt is never made here, and
    // the bare root of the drive gives the same folder.
    const std::wstring recycler = RunTime::recyclerPath(work_ / L"a\\b.txt");
    EXPECT_TRUE(testsupport::endsWith(recycler, kRecyclerTail)) << narrow(recycler);
    EXPECT_EQ(recycler.substr(0, 3), L"C:\\");
    EXPECT_TRUE(exists(recycler));
    EXPECT_EQ(RunTime::recyclerPath(L"C:\\"), recycler);
#ifndef _WIN32
    // Any account may move entries in on Windows; on Linux no mode can say that safely.
    for (const auto& level : {recycler, recycler.substr(0, recycler.find_last_of(L'\\'))}) {
        const auto perms = std::filesystem::status(nativePath(level)).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none) << narrow(level);
    }
#endif
}

TEST_F(FileRemove, ForcedRemovalTakesAReadOnlyTreeInPlaceOrThroughTheRecycler)
{
    for (const bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycler" : "in place");
        const std::wstring tree = work_ / (recycle ? L"recycled" : L"in-place");
        // An entry that ends in a backslash stands for a folder, here an empty one. The three
        // files lie at three depths, so a removal that cleared the attribute at the top alone
        // would fail.
        writeTree(tree, {L"a.txt", L"sub\\b.txt", L"sub\\deeper\\c.txt", L"empty\\"});
        for (const auto& file : {L"a.txt", L"sub\\b.txt", L"sub\\deeper\\c.txt"})
            ASSERT_TRUE(SetFileAttributesW((tree + L"\\" + file).c_str(), FILE_ATTRIBUTE_READONLY));

        // The third argument picks the way: with a recycler's path the tree is moved there first,
        // with an empty one it is removed where it is.
        RunTime::removeDir(tree, true, recycle ? RunTime::recyclerPath(tree) : std::wstring());
        EXPECT_FALSE(exists(tree));
    }
}

TEST_F(FileRemove, TreeWithoutForceStopsAtAReadOnlyFileInPlaceButNotInTheRecycler)
{
    const std::wstring tree = work_ / L"tree";
    // The removal meets a.txt before z.txt, so it has one file behind it when it fails.
    writeTree(tree, {L"a.txt", L"z.txt"});
    ASSERT_TRUE(SetFileAttributesW((tree + L"\\z.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    const auto error = thrown<VAccessDeniedException>([&] { RunTime::removeDir(tree, false, std::wstring()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->trace.front().line, 293);
    EXPECT_EQ(treeOf(tree), std::set<std::wstring>{L"z.txt"});  // what went before stays removed

    // In the recycler the delete that fails is left behind under a braced name.
    const std::wstring recycler = RunTime::recyclerPath(tree);
    const auto before = treeOf(recycler);
    LogRecorder log;
    // Only z.txt is left in the tree by now. The tree is moved out as a whole and the failure
    // happens in the recycler, so the caller sees success and a single Warning tells of the rest.
    RunTime::removeDir(tree, false, recycler);
    EXPECT_FALSE(exists(tree));
    const std::vector<std::wstring> warnings = log.texts(LogManager::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(L"in the recycler"), std::wstring::npos) << narrow(warnings[0]);
    const auto after = treeOf(recycler);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const auto& name : after) {
        if (!before.count(name)) {
            EXPECT_EQ(name.front(), L'{') << narrow(name);
        }
    }
}

TEST_F(FileRemove, TreeWithAHeldFileNamesItsHolder)
{
    const std::wstring tree = work_ / L"tree";
    writeTree(tree, {L"a.txt", L"held.txt"});
    Holder holder(tree + L"\\held.txt", false);

    // Force does not help against a file held without delete sharing, so the message must name the
    // holding process by its id. By then a.txt is already gone.
    const auto error = thrown<VSharingViolationException>([&] { RunTime::removeDir(tree, true, std::wstring()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->trace.front().line, 290);
    EXPECT_NE(error->message.find(L"Processes: PID(" + std::to_wstring(holder.pid()) + L")"), std::wstring::npos)
        << narrow(error->message);
    EXPECT_EQ(treeOf(tree), std::set<std::wstring>{L"held.txt"});
}

// Forced removal runs with every right: it must remove a link as a link, never what it points at.
TEST_F(FileRemove, LinksAreRemovedAsLinksAndTheirTargetsStay)
{
    const std::wstring outside = work_ / L"outside";
    writeTree(outside, {L"keep.txt", L"inner\\keep.txt"});
    // The read-only attribute is the trace to look for: a forced removal that followed a link
    // would clear it, even if the file survived.
    ASSERT_TRUE(SetFileAttributesW((outside + L"\\keep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const auto outsideTree = treeOf(outside);
    const std::wstring tree = work_ / L"tree";
    writeTree(tree, {L"own.txt", L"sub\\own.txt"});
    // The links are made in a chain that stops at the first failure. With a stated reason that
    // becomes a skip; without one the test fails.
    const bool made = makeDirectoryLink(tree + L"\\dirlink", outside) &&
                      makeFileLink(tree + L"\\sub\\filelink", outside + L"\\keep.txt") &&
                      makeDirectoryLink(work_ / L"toplink", outside);
    if (!made && !testsupport::whyNoLinks().empty())
        GTEST_SKIP() << testsupport::whyNoLinks();
    ASSERT_TRUE(made);
    ASSERT_TRUE(GetFileAttributesW((tree + L"\\dirlink").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

    for (const bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycler" : "in place");
        // The first round took the tree away, so the second builds it anew, this time with one
        // file and the folder link.
        if (recycle) {
            writeTree(tree, {L"own.txt"});
            ASSERT_TRUE(makeDirectoryLink(tree + L"\\dirlink", outside));
        }
        RunTime::removeDir(tree, true, recycle ? RunTime::recyclerPath(tree) : std::wstring());
        EXPECT_FALSE(exists(tree));
        EXPECT_EQ(treeOf(outside), outsideTree);
        EXPECT_TRUE(isReadOnly(outside + L"\\keep.txt"));
    }
    // A link named as the tree itself goes alone.
    RunTime::removeDir(work_ / L"toplink", true, std::wstring());
    EXPECT_FALSE(exists(work_ / L"toplink"));
    EXPECT_EQ(treeOf(outside), outsideTree);
}

// A single file moved into the recycler is deleted there as it came: on Windows the recycler's
// right to delete its children deletes one whose own list denies everyone; Wine checks the file's
// list alone, so such a file stays there.
constexpr char kWineDeletesNoDeniedFile[] =
    "Wine lets no folder's right to delete its children delete a file whose own list denies it";

bool wineKeepsItInTheRecycler(const std::wstring& recycler, const std::set<std::wstring>& before)
{
    // Exactly one more entry under Wine counts as the known behaviour; elsewhere the answer is
    // false, so a leftover there fails the test.
    return testsupport::underWine() && treeOf(recycler).size() == before.size() + 1;
}

// The files a forced removal exists for: read-only, owned by another account, with a list that
// denies everyone. With a single name such a file is taken over and goes, in place or through the
// recycler, alone or in a tree. A single file that reached the recycler is deleted there as it
// came: a read-only one stays there, as ReadOnlyFileMovedToTheRecyclerStaysThere shows.
TEST_F(FileRemove, AFileOfAnotherAccountThatDeniesEveryoneIsTakenOverAndRemoved)
{
    // The single file through the recycler is the one row without read-only, because a read-only
    // file would stay there and the check for an unchanged recycler would fail.
    const struct {
        const char* what;
        bool recycle;
        bool wholeTree;
        bool readOnly;
    } cases[] = {
        {"the file in place", false, false, true},
        {"the file through the recycler", true, false, false},
        {"a tree in place", false, true, true},
        {"a tree through the recycler", true, true, true},
    };
    std::string cannotGiveAway;
    std::string staysInTheRecycler;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring tree = work_ / std::to_wstring(index++);
        const std::wstring file = tree + L"\\locked.txt";
        writeTree(tree, {L"locked.txt"});
        // This comes first: once the file has another owner and a list that denies everyone, the
        // test itself could be refused the change.
        if (c.readOnly) {
            ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        // The result is empty when the file changed owner, else the reason why not. The case runs
        // on either way, with the access list still to overcome, and the reason is reported at the
        // end.
        cannotGiveAway = giveToAnotherAccount(file);
        ASSERT_EQ(denyEveryone(file), "");
        const std::wstring recycler = RunTime::recyclerPath(tree);
        const auto before = treeOf(recycler);

        LogRecorder log;
        const std::wstring bin = c.recycle ? recycler : std::wstring();
        if (c.wholeTree) {
            EXPECT_NO_THROW(RunTime::removeDir(tree, true, bin));
        } else {
            EXPECT_NO_THROW(RunTime::removeFile(file, true, c.recycle, 0, 0));
        }

        EXPECT_FALSE(exists(file));
        if (c.recycle && !c.wholeTree && wineKeepsItInTheRecycler(recycler, before)) {
            // The checks below want an unchanged recycler and no Warning, which cannot hold for a
            // file that stayed there, so the round ends here.
            staysInTheRecycler = kWineDeletesNoDeniedFile;
            continue;
        }
        EXPECT_EQ(treeOf(recycler), before);
        EXPECT_EQ(log.texts(LogManager::Warning), std::vector<std::wstring>());
    }
    testsupport::LeftOut leftOut;
    if (!cannotGiveAway.empty())
        leftOut.add("a file owned by another account", cannotGiveAway);
    if (!staysInTheRecycler.empty())
        leftOut.add("a file that denies everyone deleted in the recycler", staysInTheRecycler);
    SKIP_LEFT_OUT(leftOut);
}

// Sets the backup privilege of the process's token on or off.
void setBackupPrivilege(bool enabled)
{
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &privileges.Privileges[0].Luid));
    // AdjustTokenPrivileges can switch a privilege that the token holds but cannot add one, and it
    // returns success in both cases.
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
    CloseHandle(token);
}

bool backupPrivilegeEnabled()
{
    HANDLE token = nullptr;
    LUID backup{};
    std::vector<BYTE> block(4096);
    DWORD length = 0;
    // The calls are chained, so read is true only if all three passed, and the loop tests it
    // before it looks at the block. A privilege that is not in the token counts as not enabled.
    const bool read =
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup) &&
        GetTokenInformation(token, TokenPrivileges, block.data(), static_cast<DWORD>(block.size()), &length);
    if (token)
        CloseHandle(token);
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(block.data());
    for (DWORD i = 0; read && i < privileges->PrivilegeCount; ++i)
        if (privileges->Privileges[i].Luid.LowPart == backup.LowPart &&
            privileges->Privileges[i].Luid.HighPart == backup.HighPart)
            return (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

// For its lifetime the thread acts as the process's own account without the backup privilege.
class WithoutBackupPrivilege {
public:
    // The process token is copied, the privilege is removed from the copy, and the thread takes on
    // the copy. Removed is stronger than disabled: code that runs under this token cannot enable
    // the privilege again. The process token and the other threads keep theirs.
    WithoutBackupPrivilege()
    {
        HANDLE process = nullptr;
        TOKEN_PRIVILEGES removed{};
        removed.PrivilegeCount = 1;
        removed.Privileges[0].Attributes = SE_PRIVILEGE_REMOVED;
        EXPECT_TRUE(
            OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process) &&
            DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &token_) &&
            LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &removed.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token_, FALSE, &removed, 0, nullptr, nullptr) && ImpersonateLoggedOnUser(token_));
        if (process)
            CloseHandle(process);
    }
    ~WithoutBackupPrivilege()
    {
        // Runs on every way out of the scope, so the thread gets the process's identity back even
        // when a test returns early or a round ends with continue.
        RevertToSelf();
        if (token_)
            CloseHandle(token_);
    }
    WithoutBackupPrivilege(const WithoutBackupPrivilege&) = delete;
    WithoutBackupPrivilege& operator=(const WithoutBackupPrivilege&) = delete;

private:
    HANDLE token_ = nullptr;
};

// Whether an open for attributes, as the count of names makes it, passes.
bool opensForAttributes(const std::wstring& path)
{
    // Full sharing keeps this open from clashing with handles that others hold.
    // FILE_FLAG_BACKUP_SEMANTICS allows a folder to be opened and lets an enabled backup privilege
    // pass the access list; FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not its target.
    const HANDLE entry =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(entry);
    return true;
}

// In a folder that denies everyone, a file's list that denies everyone leaves its names uncounted
// but for the backup privilege, which the system account holds: with it the file is taken over and
// removed, and the privilege is given back as it was; without it the file is left as it is, with a
// Warning, as an uncounted file may have another name.
TEST_F(FileRemove, NamesUncountedButForTheBackupPrivilegeAreCountedWithIt)
{
    const struct {
        const char* what;
        bool privilege;
        bool recycle;
        bool readOnly;  // a read-only file moved into the recycler stays there
    } cases[] = {
        {"with the privilege, in place", true, false, true},
        {"with the privilege, through the recycler", true, true, false},
        {"without it, in place", false, false, true},
    };
    std::string notEnforced;
    std::string staysInTheRecycler;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring folder = work_ / std::to_wstring(index++);
        const std::wstring file = folder + L"\\locked.txt";
        writeTree(folder, {L"locked.txt"});
        if (c.readOnly) {
            ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        ASSERT_EQ(denyEveryone(file), "");
        // The folder has to deny as well: on NTFS the right to list a folder is enough to read the
        // attributes of the files in it.
        ASSERT_EQ(denyEveryone(folder), "");
        // The privilege is off at the start, so the removal has to enable it itself, and the check
        // afterwards shows that it was switched off again.
        setBackupPrivilege(false);
        LogRecorder log;
        if (c.privilege) {
            const std::wstring recycler = RunTime::recyclerPath(file);
            const auto inRecycler = treeOf(recycler);
            EXPECT_NO_THROW(RunTime::removeFile(file, true, c.recycle, 0, 0));
            EXPECT_FALSE(exists(file));
            EXPECT_FALSE(backupPrivilegeEnabled());
            if (c.recycle && wineKeepsItInTheRecycler(recycler, inRecycler)) {
                staysInTheRecycler = kWineDeletesNoDeniedFile;
                continue;
            }
            EXPECT_EQ(log.texts(LogManager::Warning), std::vector<std::wstring>());
            continue;
        }
        const WithoutBackupPrivilege without;
        // Where the open passes anyway, the names can be counted and the refusal cannot be
        // provoked, so the case is noted as left out.
        if (opensForAttributes(file)) {
            notEnforced = "an open for attributes passes whatever the lists say";
            continue;
        }
        const FileState before = stateOf(file);
        const auto error = thrown<VAccessDeniedException>([&] { RunTime::removeFile(file, true, false, 0, 0); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->trace.front().line, 654);
        // A removal that gave up halfway, with the attribute cleared or the owner changed, would
        // show here.
        EXPECT_EQ(stateOf(file), before);
        EXPECT_EQ(log.texts(LogManager::Warning),
                  std::vector<std::wstring>{L"'" + file +
                                            L"' is not taken over: its count of names cannot be read, so it may have "
                                            L"another name"});
    }
    testsupport::LeftOut leftOut;
    if (!notEnforced.empty())
        leftOut.add("a file whose names cannot be counted", notEnforced);
    if (!staysInTheRecycler.empty())
        leftOut.add("a file that denies everyone deleted in the recycler", staysInTheRecycler);
    SKIP_LEFT_OUT(leftOut);
}

// A file outside the tree, read-only when asked, and its second name at the link.
void plantSecondName(const std::wstring& outside, const std::wstring& link, bool readOnly)
{
    // The attribute belongs to the file, so setting it by the outside name makes the link
    // read-only as well. Callers wrap this function in ASSERT_NO_FATAL_FAILURE, because a failed
    // ASSERT here returns from this function only.
    if (readOnly) {
        ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ASSERT_TRUE(makeHardLink(link, outside));
    ASSERT_EQ(isReadOnly(outside), readOnly);
}

// A Warning that names the file as one with another name and says what became of it.
::testing::AssertionResult warnedOfSecondName(const std::vector<std::wstring>& warnings, const std::wstring& name,
                                              const std::wstring& outcome)
{
    // The text must begin with the quoted name, so a Warning about another file does not count;
    // the outcome may stand anywhere in it, and further Warnings do no harm.
    const std::wstring start = L"'" + name + L"' has another name (a hard link): ";
    for (const auto& text : warnings)
        if (text.compare(0, start.size(), start) == 0 && text.find(outcome) != std::wstring::npos)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no such Warning among: " << narrow(join(warnings, L" | "));
}

// Owner, access list, attributes and mode belong to the file, not to a name: a forced removal that
// meets a file with another name outside the tree takes away at most this name, and says so.
TEST_F(FileRemove, AFileWithAnotherNameIsNeverTakenOver)
{
    constexpr wchar_t kRemoved[] = L"only this name was removed";
    constexpr wchar_t kLeft[] = L"it is left";
    constexpr wchar_t kInRecycler[] = L"moved to the recycler";
    const struct {
        const char* what;
        bool readOnly;
        bool recycle;
        bool wholeTree;
        // A read-only file leaves its place only by a plain move into the recycler.
        bool nameLeft;
        const wchar_t* outcome;
    } cases[] = {
        {"writable, the file in place", false, false, false, false, kRemoved},
        {"writable, the file through the recycler", false, true, false, false, kRemoved},
        {"writable, a tree in place", false, false, true, false, kRemoved},
        {"writable, a tree through the recycler", false, true, true, false, kRemoved},
        {"read-only, the file in place", true, false, false, true, kLeft},
        {"read-only, the file through the recycler", true, true, false, false, kInRecycler},
        {"read-only, a tree in place", true, false, true, true, kLeft},
        {"read-only, a tree through the recycler", true, true, true, false, kInRecycler},
    };
    std::string cannotGiveAway;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring folder = work_ / std::to_wstring(index++);
        const std::wstring outside = folder + L"\\outside\\keep.txt";
        const std::wstring tree = folder + L"\\tree";
        const std::wstring name = tree + L"\\linked.txt";
        writeTree(folder, {L"outside\\keep.txt", L"tree\\own.txt"});
        cannotGiveAway = giveToAnotherAccount(outside);
        ASSERT_NO_FATAL_FAILURE(plantSecondName(outside, name, c.readOnly));
        // The state is read through the outside name, which has to survive in every case; the name
        // in the tree may be gone afterwards.
        const FileState before = stateOf(outside);

        LogRecorder log;
        if (!c.wholeTree) {
            RunTime::removeFile(name, true, c.recycle, 0, 0);
        } else if (c.nameLeft) {
            // The one row that comes here is the read-only tree in place: the linked name stays,
            // and so its folder cannot be removed.
            EXPECT_THROW(RunTime::removeDir(tree, true, std::wstring()), vexception);  // a folder not empty
        } else {
            RunTime::removeDir(tree, true, c.recycle ? RunTime::recyclerPath(tree) : std::wstring());
        }

        EXPECT_EQ(stateOf(outside), before);
        // A name moved to the recycler counts as gone, so only the two read-only rows in place
        // expect it to exist.
        EXPECT_EQ(exists(name), c.nameLeft);
        EXPECT_TRUE(warnedOfSecondName(log.texts(LogManager::Warning), name, c.outcome));
    }
    testsupport::LeftOut leftOut;
    if (!cannotGiveAway.empty())
        leftOut.add("an outside file owned by another account", cannotGiveAway);
    SKIP_LEFT_OUT(leftOut);
}

// Pruning the dump folder removes with the forced removal, or without the platform layer with a
// plain delete that clears the read-only attribute: neither may change a dump's other name.
TEST_F(FileRemove, DumpPruningNeverChangesADumpWithAnotherName)
{
    const struct {
        const char* what;
        bool readOnly;
        bool plainRemover;
        const wchar_t* outcome;
    } cases[] = {
        {"writable, the forced removal", false, false, L"only this name was removed"},
        {"writable, the plain remover", false, true, L"only this name was removed"},
        {"read-only, the forced removal", true, false, L"it is left"},
        {"read-only, the plain remover", true, true, L"it is left"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring folder = work_ / std::to_wstring(index++);
        const std::wstring outside = folder + L"\\outside\\keep.txt";
        const std::wstring dump = folder + L"\\dumps\\torvel20240101_120000.dmp";
        writeTree(folder, {L"outside\\keep.txt", L"dumps\\"});
        ASSERT_NO_FATAL_FAILURE(plantSecondName(outside, dump, c.readOnly));
        const FileState before = stateOf(outside);

        CrashDumpInfo info;
        info.enabled = false;  // pruned here, not again when it goes
        info.location = folder + L"\\dumps";
        info.maxCount = 0;
        // Null selects the plain remover. The setting outlasts the pruning, so the forced removal
        // is put back right after it; the next row without the plain remover counts on that.
        if (c.plainRemover)
            setCrashDumpRemover(nullptr);
        LogRecorder log;
        pruneCrashDumps(info);
        setCrashDumpRemover([](const std::wstring& path) { RunTime::removeFile(path, true, false, 0, 0); });

        EXPECT_EQ(stateOf(outside), before);
        // Both removers must decide alike: the writable dump loses this name, and the read-only
        // one keeps it, since clearing the attribute would change the other name as well.
        EXPECT_EQ(exists(dump), c.readOnly);
        EXPECT_TRUE(warnedOfSecondName(log.texts(LogManager::Warning), dump, c.outcome));
    }
}

}  // namespace
