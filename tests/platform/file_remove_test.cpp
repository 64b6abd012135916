#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "core/file.h"
#include "core/path.h"
#include "core/win32_error.h"
#include "file_tree_fixture.h"
#include "platform/file_remove.h"
#include "support/checks.h"
#include "support/links.h"

namespace {

using namespace treetest;
using testsupport::makeDirectoryLink;
using testsupport::makeFileLink;
using testsupport::thrown;

const std::wstring kRecyclerTail = L"\\Recycler\\{86066D57-9347-46a7-B4DB-971D9EF36D29}";

class FileRemove : public ::testing::Test {
protected:
    testsupport::MachineRoot root_;
    WorkFolder work_;
};

TEST_F(FileRemove, MissingFileIsRemovedAlreadyButAMissingFolderFails)
{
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

    RunTime::setFileAttributes(file, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & kKept, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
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

    RunTime::removeFile(file, false, true, 0, 0);
    EXPECT_FALSE(exists(file));
    // The name is free again at once, even though the holder still has the file open.
    writeTree(work_.path(), {L"shared.txt"});
    EXPECT_TRUE(exists(file));
}

TEST_F(FileRemove, RecyclerOfAVolumeIsMadeOnceAndSharedByItsPaths)
{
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
        writeTree(tree, {L"a.txt", L"sub\\b.txt", L"sub\\deeper\\c.txt", L"empty\\"});
        for (const auto& file : {L"a.txt", L"sub\\b.txt", L"sub\\deeper\\c.txt"})
            ASSERT_TRUE(SetFileAttributesW((tree + L"\\" + file).c_str(), FILE_ATTRIBUTE_READONLY));

        RunTime::removeDir(tree, true, recycle ? RunTime::recyclerPath(tree) : std::wstring());
        EXPECT_FALSE(exists(tree));
    }
}

TEST_F(FileRemove, TreeWithoutForceStopsAtAReadOnlyFileInPlaceButNotInTheRecycler)
{
    const std::wstring tree = work_ / L"tree";
    writeTree(tree, {L"a.txt", L"z.txt"});
    ASSERT_TRUE(SetFileAttributesW((tree + L"\\z.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    const auto error = thrown<VAccessDeniedException>([&] { RunTime::removeDir(tree, false, std::wstring()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->trace.front().line, 293);
    EXPECT_EQ(treeOf(tree), std::set<std::wstring>{L"z.txt"});  // what went before stays removed

    // In the recycler the delete that fails is left behind under a braced name.
    const std::wstring recycler = RunTime::recyclerPath(tree);
    const auto before = treeOf(recycler);
    LogRecorder warnings(LogManager::Warning);
    RunTime::removeDir(tree, false, recycler);
    EXPECT_FALSE(exists(tree));
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_NE(warnings.texts[0].find(L"in the recycler"), std::wstring::npos) << narrow(warnings.texts[0]);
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
    ASSERT_TRUE(SetFileAttributesW((outside + L"\\keep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const auto outsideTree = treeOf(outside);
    const std::wstring tree = work_ / L"tree";
    writeTree(tree, {L"own.txt", L"sub\\own.txt"});
    const bool made = makeDirectoryLink(tree + L"\\dirlink", outside) &&
                      makeFileLink(tree + L"\\sub\\filelink", outside + L"\\keep.txt") &&
                      makeDirectoryLink(work_ / L"toplink", outside);
    if (!made && !testsupport::whyNoLinks().empty())
        GTEST_SKIP() << testsupport::whyNoLinks();
    ASSERT_TRUE(made);
    ASSERT_TRUE(GetFileAttributesW((tree + L"\\dirlink").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

    for (const bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycler" : "in place");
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

}  // namespace
