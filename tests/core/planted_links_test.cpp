/*
 * Plants symbolic links, hard links and deduplicated entries in real folder trees and checks what
 * plantedLinkOnTheWay, isNameSurrogate and refusedForPlantedLink make of them. The fixture is
 * built anew for each test and lays out a root and an outside folder, so that a link planted in
 * the root leads to a file that exists. What the platform cannot plant goes into a LeftOut list
 * with its reason, and the cases after it still run. The walk over bare root and path strings
 * needs no planted entries at all.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/log_manager.h"
#include "core/planted_links.h"
#include "core/unique_resource.h"
#include "support/checks.h"
#include "support/links.h"
#include "support/log_recorder.h"
#include "support/machine_root.h"

namespace {

namespace fs = std::filesystem;
using testsupport::narrow;
using testsupport::nativePath;

// The temporary stream closes at the end of the statement, so the file is complete before a later
// step links to it or removes it.
void writeFile(const std::wstring& path) { std::ofstream(nativePath(path)) << "data\n"; }

// A panel root with root\a\b\file, and an outside folder laid out alike.
class PlantedLinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This also makes a and a\b, which must exist before the file is written, since a stream
        // creates no folders. The extra "sub" gives a\b a subfolder: some file systems count
        // subfolders in a folder's link count, which must not pass for a second name.
        fs::create_directories(nativePath(at(L"a\\b\\sub")));
        writeFile(at(L"a\\b\\file"));
        // Here b lies directly below the outside folder, so that once root\a is a link to it,
        // root\a\b\file still resolves to a real file.
        fs::create_directories(nativePath(outsideAt(L"b")));
        writeFile(outsideAt(L"b\\file"));
    }

    std::wstring at(const std::wstring& relative) const { return root.winPath() + L"\\" + relative; }
    std::wstring outsideAt(const std::wstring& relative) const { return outside.winPath() + L"\\" + relative; }

    // Declared before the two folders, so it is constructed first and destroyed last.
    testsupport::MachineRoot machine;
    testsupport::TempDir root;
    testsupport::TempDir outside;
};

// What a case plants before it looks: nothing, a link (which Wine cannot make), or a reparse point
// that is no link (which only the substitute makes).
enum class Needs { Nothing, Links, Deduplication };

TEST_F(PlantedLinksTest, NamesTheFirstLinkBelowTheRootOrASecondName)
{
    const std::wstring file = at(L"a\\b\\file");
    const std::optional<PlantedLink> none;
    // The plant functions hold references to the fixture and to `file`; they run in the loop
    // below, after the tree was reset, and not while the table is built.
    const struct {
        const char* what;
        Needs needs;
        std::function<bool()> plant;
        std::wstring path;
        // Found for a write (the whole way), and for a removal or a rename (the folders on the way).
        std::optional<PlantedLink> whole;
        // The two differ when the last entry itself is the link or has a second name: removing or
        // renaming acts on that name and not on what it leads to, so nothing is expected there.
        std::optional<PlantedLink> folders;
    } cases[] = {
        {"a clear way", Needs::Nothing, [] { return true; }, file, none, none},
        {"a missing file", Needs::Nothing, [] { return true; }, at(L"a\\b\\missing"), none, none},
        {"a folder with subfolders", Needs::Nothing, [] { return true; }, at(L"a\\b"), none, none},
        {"the top folder is a link", Needs::Links,
         [&] {
             // The real folder has to go first because the link takes its name. The finding is the
             // link's own path, root\a, and not its target.
             fs::remove_all(nativePath(at(L"a")));
             return testsupport::makeDirectoryLink(at(L"a"), outside.winPath());
         },
         file, PlantedLink{at(L"a"), false}, PlantedLink{at(L"a"), false}},
        {"the folder of the file is a link", Needs::Links,
         [&] {
             fs::remove_all(nativePath(at(L"a\\b")));
             return testsupport::makeDirectoryLink(at(L"a\\b"), outsideAt(L"b"));
         },
         file, PlantedLink{at(L"a\\b"), false}, PlantedLink{at(L"a\\b"), false}},
        {"the file is a link", Needs::Links,
         [&] {
             fs::remove(nativePath(file));
             return testsupport::makeFileLink(file, outsideAt(L"b\\file"));
         },
         file, PlantedLink{file, false}, none},
        {"the file is a link to nothing", Needs::Links,
         [&] {
             // The target b\gone is not created by any case, so the link has to be found without
             // its target being there.
             fs::remove(nativePath(file));
             return testsupport::makeFileLink(file, outsideAt(L"b\\gone"));
         },
         file, PlantedLink{file, false}, none},
        {"the file has a second name", Needs::Nothing,
         [&] {
             // The new name shares its data with outside\b\file, so a write through it would
             // change a file outside the root. That is why secondName is true for the whole way.
             fs::remove(nativePath(file));
             return testsupport::makeHardLink(file, outsideAt(L"b\\file"));
         },
         file, PlantedLink{file, true}, none},
        // Deduplicated, tiered or cloud-backed entries are reparse points too, but still themselves.
        {"the folders and the file are deduplicated", Needs::Deduplication,
         [&] {
             return testsupport::markDeduplicated(at(L"a")) && testsupport::markDeduplicated(at(L"a\\b")) &&
                    testsupport::markDeduplicated(file);
         },
         file, none, none},
        // Outside the root only the entry itself counts: what lies above it is not the panel's.
        {"a path outside the root through a link", Needs::Links,
         [&] { return testsupport::makeDirectoryLink(outsideAt(L"link"), at(L"a")); }, outsideAt(L"link\\b\\file"),
         none, none},
        {"a path outside the root that is a link", Needs::Links,
         [&] { return testsupport::makeFileLink(outsideAt(L"b\\link"), file); }, outsideAt(L"b\\link"),
         PlantedLink{outsideAt(L"b\\link"), false}, none},
        // A root that is a prefix of the path's folder but not its ancestor ("a\b" and "a\bc").
        {"a link beside the root that shares its prefix", Needs::Links,
         [&] { return testsupport::makeDirectoryLink(at(L"a\\bc"), outsideAt(L"b")); }, at(L"a\\bc\\file"), none, none},
    };
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a tree does not follow symbolic links, so the outside folder keeps its file
        // even when a or a\b was a link. It also takes away a\bc from the prefix case and the hard
        // link, so the file written next has one name again.
        fs::remove_all(nativePath(at(L"a")));
        fs::create_directories(nativePath(at(L"a\\b\\sub")));
        writeFile(file);
        // Removing a path that does not exist is no error, so this also holds for the rounds that
        // planted nothing outside.
        fs::remove_all(nativePath(outsideAt(L"link")));
        fs::remove_all(nativePath(outsideAt(L"b\\link")));
        if (!c.plant()) {
            const std::string why =
                c.needs == Needs::Links ? testsupport::whyNoLinks() : testsupport::whyNoDeduplication();
            // A failure to plant is excused only when the case needs special support and the
            // helper can say why it is lacking. A failed hard link, which is marked Nothing, ends
            // the test here.
            ASSERT_TRUE(c.needs != Needs::Nothing && !why.empty()) << "could not plant it";
            leftOut.add(c.what, why);
            continue;
        }
        // For the prefix case the root is root\a\b and the link is root\a\bc. Taken as plain text
        // the first begins the second, yet the path lies outside, so the link among its folders
        // must not be reported. With root itself as the base it would be.
        const std::wstring base = c.path == at(L"a\\bc\\file") ? at(L"a\\b") : root.winPath();
        for (const auto& [check, expected] :
             {std::pair{LinkCheck::WholeWay, c.whole}, std::pair{LinkCheck::FoldersOnTheWay, c.folders}}) {
            SCOPED_TRACE(check == LinkCheck::WholeWay ? "the whole way" : "the folders on the way");
            const std::optional<PlantedLink> found = plantedLinkOnTheWay(base, c.path, check);
            // This must be fatal: the next lines read `expected`, which may be empty when the two
            // disagree.
            ASSERT_EQ(found.has_value(), expected.has_value());
            if (found) {
                EXPECT_EQ(narrow(found->path), narrow(expected->path));
                EXPECT_EQ(found->secondName, expected->secondName);
            }
        }
    }
    SKIP_LEFT_OUT(leftOut);
}

// Only a name surrogate is a link: a deduplicated file or folder is a reparse point that is not.
TEST_F(PlantedLinksTest, OnlyANameSurrogateIsALink)
{
    const std::wstring file = at(L"a\\b\\file");
    EXPECT_FALSE(isNameSurrogate(file));
    // A missing entry gives a plain false, not an error.
    EXPECT_FALSE(isNameSurrogate(at(L"a\\b\\missing")));
    testsupport::LeftOut leftOut;
    if (testsupport::makeFileLink(at(L"a\\link"), file) &&
        testsupport::makeDirectoryLink(at(L"a\\dirlink"), at(L"a\\b"))) {
        EXPECT_TRUE(isNameSurrogate(at(L"a\\link")));
        EXPECT_TRUE(isNameSurrogate(at(L"a\\dirlink")));
    } else {
        leftOut.add("links", testsupport::whyNoLinks());
    }
    if (testsupport::markDeduplicated(file) && testsupport::markDeduplicated(at(L"a\\b"))) {
        for (const std::wstring& entry : {file, at(L"a\\b")}) {
            SCOPED_TRACE(narrow(entry));
            // Proves that the marking took hold; an unmarked file would satisfy the next check for
            // the wrong reason.
            EXPECT_TRUE(GetFileAttributesW(entry.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
            EXPECT_FALSE(isNameSurrogate(entry));
            // The same by handle, as a write checks what it opened.
            const UniqueHandle opened(CreateFileW(entry.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING,
                                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            BY_HANDLE_FILE_INFORMATION information;
            // Opening a\b, a folder, needs FILE_FLAG_BACKUP_SEMANTICS, and
            // FILE_FLAG_OPEN_REPARSE_POINT opens the entry itself instead of what it stands for.
            // The check is fatal because `information` is uninitialised until the call succeeds.
            ASSERT_TRUE(opened && GetFileInformationByHandle(opened.get(), &information));
            EXPECT_TRUE(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
            EXPECT_FALSE(isNameSurrogate(opened.get(), information.dwFileAttributes));
        }
    } else {
        leftOut.add("deduplicated entries", testsupport::whyNoDeduplication());
    }
    SKIP_LEFT_OUT(leftOut);
}

// The walk climbs one folder a step: it ends on every root, whatever the path, and finds nothing
// where nothing stands.
TEST_F(PlantedLinksTest, TheWalkEndsOnEveryRootAndPath)
{
    const struct {
        const wchar_t* root;
        const wchar_t* path;
    } cases[] = {
        {L"", L"\\x"},
        // The start flag in a HOMEDIR of "\": its folder part is empty.
        {L"", L"\\torvel-report-cloning.flag"},
        {L"", L"C:\\x\\y"},
        {L"", L"x\\y"},
        {L"\\", L"\\x\\y"},
        {L"C:", L"C:\\x\\y"},
        {L"C:\\", L"C:\\x\\y"},
        {L"C:\\", L"C:\\"},
        {L"x", L"x\\y\\z"},
        {L"\\\\server\\share", L"\\\\server\\share\\x\\y"},
        {L"", L"\\\\server\\share\\x"},
        {L"\\\\?\\C:\\", L"\\\\?\\C:\\x\\y"},
        {L"", L"\\\\?\\C:\\x"},
        {L"C:\\ab", L"C:\\abc\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(std::wstring(c.root) + L" | " + c.path));
        // A walk whose path stopped getting shorter would show here as a hang rather than as a
        // failed check.
        for (const LinkCheck check : {LinkCheck::WholeWay, LinkCheck::FoldersOnTheWay})
            EXPECT_FALSE(plantedLinkOnTheWay(c.root, c.path, check).has_value());
    }
}

TEST_F(PlantedLinksTest, ARefusalIsAWarningThatNamesTheLink)
{
    // Recording starts before the first call, so a warning about the clear way would show up as an
    // extra entry in the final comparison.
    testsupport::LogRecorder recorder;
    const std::wstring file = at(L"a\\b\\file");
    EXPECT_FALSE(refusedForPlantedLink(root.winPath(), file, L"removed"));
    fs::remove(nativePath(file));
    // A hard link serves here because it needs no support for symbolic links, so this test has no
    // case to leave out.
    ASSERT_TRUE(testsupport::makeHardLink(file, outsideAt(L"b\\file")));
    EXPECT_TRUE(refusedForPlantedLink(root.winPath(), file, L"removed"));
    const std::vector<std::wstring> expected{L"'" + file + L"' has another name (a hard link); it is not removed"};
    EXPECT_EQ(recorder.texts(LogManager::Warning), expected);
}

}  // namespace
