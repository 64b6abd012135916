#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/log_manager.h"
#include "core/planted_links.h"
#include "support/checks.h"
#include "support/links.h"
#include "support/log_recorder.h"
#include "support/machine_root.h"

namespace {

namespace fs = std::filesystem;
using testsupport::narrow;
using testsupport::nativePath;

void writeFile(const std::wstring& path) { std::ofstream(nativePath(path)) << "data\n"; }

// A panel root with root\a\b\file, and an outside folder laid out alike.
class PlantedLinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(nativePath(at(L"a\\b\\sub")));
        writeFile(at(L"a\\b\\file"));
        fs::create_directories(nativePath(outsideAt(L"b")));
        writeFile(outsideAt(L"b\\file"));
    }

    std::wstring at(const std::wstring& relative) const { return root.winPath() + L"\\" + relative; }
    std::wstring outsideAt(const std::wstring& relative) const { return outside.winPath() + L"\\" + relative; }

    testsupport::MachineRoot machine;
    testsupport::TempDir root;
    testsupport::TempDir outside;
};

TEST_F(PlantedLinksTest, NamesTheFirstLinkBelowTheRootOrASecondName)
{
    const std::wstring file = at(L"a\\b\\file");
    const struct {
        const char* what;
        bool symbolic;
        std::function<bool()> plant;
        std::wstring path;
        std::optional<PlantedLink> expected;
    } cases[] = {
        {"a clear way", false, [] { return true; }, file, std::nullopt},
        {"a missing file", false, [] { return true; }, at(L"a\\b\\missing"), std::nullopt},
        {"a folder with subfolders", false, [] { return true; }, at(L"a\\b"), std::nullopt},
        {"the top folder is a link", true,
         [&] {
             fs::remove_all(nativePath(at(L"a")));
             return testsupport::makeDirectoryLink(at(L"a"), outside.winPath());
         },
         file, PlantedLink{at(L"a"), false}},
        {"the folder of the file is a link", true,
         [&] {
             fs::remove_all(nativePath(at(L"a\\b")));
             return testsupport::makeDirectoryLink(at(L"a\\b"), outsideAt(L"b"));
         },
         file, PlantedLink{at(L"a\\b"), false}},
        {"the file is a link", true,
         [&] {
             fs::remove(nativePath(file));
             return testsupport::makeFileLink(file, outsideAt(L"b\\file"));
         },
         file, PlantedLink{file, false}},
        {"the file is a link to nothing", true,
         [&] {
             fs::remove(nativePath(file));
             return testsupport::makeFileLink(file, outsideAt(L"b\\gone"));
         },
         file, PlantedLink{file, false}},
        {"the file has a second name", false,
         [&] {
             fs::remove(nativePath(file));
             return testsupport::makeHardLink(file, outsideAt(L"b\\file"));
         },
         file, PlantedLink{file, true}},
        // Outside the root only the entry itself counts: what lies above it is not the panel's.
        {"a path outside the root through a link", true,
         [&] { return testsupport::makeDirectoryLink(outsideAt(L"link"), at(L"a")); }, outsideAt(L"link\\b\\file"),
         std::nullopt},
        {"a path outside the root that is a link", true,
         [&] { return testsupport::makeFileLink(outsideAt(L"b\\link"), file); }, outsideAt(L"b\\link"),
         PlantedLink{outsideAt(L"b\\link"), false}},
    };
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(nativePath(at(L"a")));
        fs::create_directories(nativePath(at(L"a\\b\\sub")));
        writeFile(file);
        fs::remove_all(nativePath(outsideAt(L"link")));
        fs::remove_all(nativePath(outsideAt(L"b\\link")));
        if (!c.plant()) {
            ASSERT_TRUE(c.symbolic && !testsupport::whyNoLinks().empty()) << "could not plant the link";
            leftOut.add(c.what, testsupport::whyNoLinks());
            continue;
        }
        const std::optional<PlantedLink> found = plantedLinkOnTheWay(root.winPath(), c.path);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(narrow(found->path), narrow(c.expected->path));
            EXPECT_EQ(found->secondName, c.expected->secondName);
        }
    }
    SKIP_LEFT_OUT(leftOut);
}

TEST_F(PlantedLinksTest, ARefusalIsAWarningThatNamesTheLink)
{
    testsupport::LogRecorder recorder;
    const std::wstring file = at(L"a\\b\\file");
    EXPECT_FALSE(refusedForPlantedLink(root.winPath(), file, L"removed"));
    fs::remove(nativePath(file));
    ASSERT_TRUE(testsupport::makeHardLink(file, outsideAt(L"b\\file")));
    EXPECT_TRUE(refusedForPlantedLink(root.winPath(), file, L"removed"));
    const std::vector<std::wstring> expected{L"'" + file + L"' has another name (a hard link); it is not removed"};
    EXPECT_EQ(recorder.texts(LogManager::Warning), expected);
}

}  // namespace
