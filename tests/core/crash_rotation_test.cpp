#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/crash_dump.h"
#include "core/unique_resource.h"
#include "crash_fixture.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/links.h"
#include "support/log_recorder.h"
#include "support/machine_root.h"

namespace {

using testsupport::narrow;

// A dump folder of its own with files of chosen ages, and the settings that point at it.
class DumpFolder {
public:
    explicit DumpFolder(DWORD maxCount, DWORD enabled = 1) : config_(dir_.winPath())
    {
        config_.values().setDword(L"CrashDumpsMaxCount", maxCount);
        config_.values().setDword(L"CrashDumpsEnabled", enabled);
    }

    std::wstring path(const std::wstring& name) const { return dir_.winPath() + L"\\" + name; }

    // A file whose last write lies `age` minutes back.
    void write(const std::wstring& name, int age, bool readOnly = false)
    {
        UniqueHandle file(
            CreateFileW(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE) << narrow(name);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
        time.QuadPart -= static_cast<ULONGLONG>(age) * 60 * 10000000;
        const FILETIME written{time.LowPart, time.HighPart};
        EXPECT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
        file.reset();
        if (readOnly) {
            EXPECT_TRUE(SetFileAttributesW(path(name).c_str(), FILE_ATTRIBUTE_READONLY));
        }
    }

    std::set<std::wstring> names() const
    {
        std::set<std::wstring> found;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(path(L"*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..")
                found.insert(name);
        } while (FindNextFileW(search, &data));
        FindClose(search);
        return found;
    }

    // A process's exit: its settings are read, then dropped.
    void exitProcess() const
    {
        CrashDumpInfo info;
        EXPECT_EQ(info.location, dir_.winPath());
    }

private:
    testsupport::TempDir dir_;
    crashtest::DumpConfig config_;
};

std::wstring dumpName(int index)
{
    return L"torvelstartuphandler20240101_1200" + std::wstring(index < 10 ? L"0" : L"") + std::to_wstring(index) +
           L".dmp";
}

// Files that are not dumps by their names, which pruning leaves alone whatever their age.
const std::vector<std::wstring> kForeign = {L"notes.dmp", L"report20240101_120000.txt", L"x20240101_1200.dmp",
                                            L"20240101_120000.dmp.bak", L"a20240101_120000_b.dmp"};

TEST(CrashDumpRotation, OldestDumpsGoDownToTheMaximum)
{
    struct Case {
        DWORD maxCount;
        int dumps;
        int removed;  // the oldest ones
    };
    const Case cases[] = {{10, 12, 2}, {0, 3, 3}, {10, 4, 0}, {3, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxCount << ", dumps " << c.dumps);
        DumpFolder folder(c.maxCount);
        // Ages out of order, so the listing order is not the age order; the foreign files are the oldest.
        std::vector<int> order;
        for (int i = 0; i < c.dumps; ++i)
            order.push_back((i * 7) % c.dumps);
        for (int i : order)
            folder.write(dumpName(i), 100 - i);
        for (size_t i = 0; i < kForeign.size(); ++i)
            folder.write(kForeign[i], 1000 + static_cast<int>(i));
        folder.exitProcess();

        std::set<std::wstring> expected(kForeign.begin(), kForeign.end());
        for (int i = c.removed; i < c.dumps; ++i)
            expected.insert(dumpName(i));
        EXPECT_EQ(folder.names(), expected);
    }
}

TEST(CrashDumpRotation, NumberedReadOnlyAndOddlyCasedDumpsCountAndGo)
{
    DumpFolder folder(1);
    folder.write(L"a20240101_120000_1.dmp", 30, true);
    folder.write(L"b20240101_120000.DMP", 20);
    folder.write(L"c20240101_120000.dmp", 10);
    folder.exitProcess();
    EXPECT_EQ(folder.names(), std::set<std::wstring>{L"c20240101_120000.dmp"});
}

TEST(CrashDumpRotation, ADirectoryNamedLikeADumpIsNeitherCountedNorRemoved)
{
    DumpFolder folder(1);
    ASSERT_TRUE(CreateDirectoryW(folder.path(L"d20240101_120000.dmp").c_str(), nullptr));
    folder.write(L"old20240101_120000.dmp", 20);
    folder.write(L"new20240101_120000.dmp", 10);
    folder.exitProcess();
    EXPECT_EQ(folder.names(), (std::set<std::wstring>{L"d20240101_120000.dmp", L"new20240101_120000.dmp"}));
}

// This program as a child that holds a file open without delete sharing (the child test of the
// file-move tests), until the holder goes.
class HeldOpen {
public:
    explicit HeldOpen(const std::wstring& path)
    {
        testsupport::setVariable("TORVEL_TEST_CHILD", kHolderTest);
        testsupport::setVariable("TORVEL_HELD_FILE", narrow(path).c_str());
        program_ = testsupport::startProgram(testsupport::selfPath(), {std::string("--gtest_filter=") + kHolderTest});
        testsupport::setVariable("TORVEL_TEST_CHILD", nullptr);
        testsupport::setVariable("TORVEL_HELD_FILE", nullptr);
        if (!testsupport::waitUntilHeld(path))
            ADD_FAILURE() << "the child did not open " << narrow(path);
    }
    ~HeldOpen() { testsupport::stopProgram(program_); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

private:
    static constexpr const char* kHolderTest = "FileMoveHolder.HoldsTheFileOpen";
    testsupport::RunningProgram program_;
};

TEST(CrashDumpRotation, AHeldDumpStopsThePruningUntilALaterExit)
{
    DumpFolder folder(1);
    const std::wstring oldest = L"a20240101_120000.dmp";
    folder.write(oldest, 30);
    folder.write(L"b20240101_120000.dmp", 20);
    folder.write(L"c20240101_120000.dmp", 10);
    {
        HeldOpen held(folder.path(oldest));
        folder.exitProcess();
        EXPECT_EQ(folder.names().size(), 3u);
    }
    folder.exitProcess();
    EXPECT_EQ(folder.names(), std::set<std::wstring>{L"c20240101_120000.dmp"});
}

TEST(CrashDumpRotation, DisabledDumpsLeaveTheFolderAlone)
{
    DumpFolder folder(0, 0);
    folder.write(L"a20240101_120000.dmp", 10);
    {
        CrashDumpInfo info;
        EXPECT_FALSE(info.enabled);
    }
    EXPECT_EQ(folder.names(), std::set<std::wstring>{L"a20240101_120000.dmp"});
}

// The default dump folder hangs below the panel root: a link or junction planted on its way would
// put the dumps, and aim the pruning, at a folder elsewhere, so no dump is written and the folder is
// not pruned, after one Warning that names the link. A folder the settings name outside the root
// is the administrator's choice: dumps go there and it is pruned, link or not.
TEST(CrashDumpRotation, AFolderReachedThroughALinkBelowThePanelRootTakesNoDumpAndIsNotPruned)
{
    const struct {
        const char* what;
        const wchar_t* link;      // below the panel root
        const wchar_t* location;  // CrashDumpsLocation, a link outside the root; none for the default
        bool pruned;
    } cases[] = {
        {"etc is a link", L"etc", nullptr, false},
        {"the dump folder is a link", L"etc\\crashdumps", nullptr, false},
        {"a named folder outside the root is a link", nullptr, L"named", true},
    };
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        testsupport::TempDir outside;
        crashtest::DumpConfig config;
        config.values().setString(L"PRODUCT_ROOT_D", root.winPath());
        config.values().setDword(L"CrashDumpsEnabled", 1);
        config.values().setDword(L"CrashDumpsMaxCount", 0);
        const std::wstring dumps = outside.winPath() + L"\\crashdumps";
        ASSERT_TRUE(CreateDirectoryW(dumps.c_str(), nullptr));
        const std::wstring dump = dumps + L"\\" + dumpName(1);
        ASSERT_TRUE(UniqueHandle(CreateFileW(dump.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
        bool made = false;
        if (c.link) {
            const bool top = std::wstring(c.link) == L"etc";
            if (!top) {
                ASSERT_TRUE(CreateDirectoryW((root.winPath() + L"\\etc").c_str(), nullptr));
            }
            made = testsupport::makeDirectoryLink(root.winPath() + L"\\" + c.link, top ? outside.winPath() : dumps);
        } else {
            const std::wstring named = outside.winPath() + L"\\" + c.location;
            made = testsupport::makeDirectoryLink(named, dumps);
            config.values().setString(L"CrashDumpsLocation", named);
        }
        if (!made) {
            ASSERT_FALSE(testsupport::whyNoLinks().empty()) << "could not plant the link";
            leftOut.add(c.what, testsupport::whyNoLinks());
            continue;
        }
        testsupport::LogRecorder recorder;
        {
            CrashDumpInfo info;
            EXPECT_EQ(info.enabled, c.pruned);
        }
        EXPECT_EQ(GetFileAttributesW(dump.c_str()) == INVALID_FILE_ATTRIBUTES, c.pruned);
        std::vector<std::wstring> warned;
        if (c.link)
            warned.push_back(L"'" + root.winPath() + L"\\" + c.link + L"' is a link or junction; no crash dump is " +
                             L"written into '" + root.winPath() + L"\\etc\\crashdumps'");
        EXPECT_EQ(recorder.texts(LogManager::Warning), warned);
    }
    SKIP_LEFT_OUT(leftOut);
}

}  // namespace

// A deduplicated folder or dump is a reparse point but no link: the default folder below the root
// is pruned, a read-only deduplicated dump among the rest.
TEST(CrashDumpRotation, ADeduplicatedDumpFolderBelowThePanelRootIsPruned)
{
    testsupport::TempDir root;
    crashtest::DumpConfig config;
    config.values().setString(L"PRODUCT_ROOT_D", root.winPath());
    config.values().setDword(L"CrashDumpsEnabled", 1);
    config.values().setDword(L"CrashDumpsMaxCount", 0);
    const std::wstring etc = root.winPath() + L"\\etc";
    const std::wstring dumps = etc + L"\\crashdumps";
    ASSERT_TRUE(CreateDirectoryW(etc.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(dumps.c_str(), nullptr));
    const std::wstring plain = dumps + L"\\" + dumpName(1);
    const std::wstring deduplicated = dumps + L"\\" + dumpName(2);
    for (const std::wstring& dump : {plain, deduplicated})
        ASSERT_TRUE(UniqueHandle(CreateFileW(dump.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    ASSERT_TRUE(SetFileAttributesW(deduplicated.c_str(), FILE_ATTRIBUTE_READONLY));
    if (!testsupport::markDeduplicated(etc) || !testsupport::markDeduplicated(dumps) ||
        !testsupport::markDeduplicated(deduplicated))
        GTEST_SKIP() << testsupport::whyNoDeduplication();
    {
        CrashDumpInfo info;
        EXPECT_EQ(info.location, dumps);
    }
    EXPECT_EQ(GetFileAttributesW(plain.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(deduplicated.c_str()), INVALID_FILE_ATTRIBUTES);
}
