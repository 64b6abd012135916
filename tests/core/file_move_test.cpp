#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <set>
#include <string>

#include "core/file.h"
#include "core/open_file_holders.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "support/checks.h"

namespace {

using testsupport::TempDir;

using testsupport::narrow;

void writeFile(const std::wstring& path)
{
    const UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file.get(), "data", 4, &written, nullptr);
}

const char kHolderTest[] = "FileMoveHolder.HoldsTheFileOpen";

// Child side: opens the file named in the environment for reading and writing, sharing reading
// only, and keeps it open until the parent ends it.
TEST(FileMoveHolder, HoldsTheFileOpen)
{
    if (!testsupport::isChildTest(kHolderTest))
        GTEST_SKIP() << "runs as the holder of FileMove tests";
    const char* path = std::getenv("TORVEL_HELD_FILE");
    ASSERT_NE(path, nullptr);
    const std::wstring wide(path, path + strlen(path));
    // The parent probes the file until this open shows; a probe that is open at this moment makes
    // the open fail with a sharing violation, so that one is tried again.
    UniqueHandle file;
    for (int attempt = 0; attempt < 400 && file.get() == INVALID_HANDLE_VALUE; ++attempt) {
        file.reset(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION)
            break;
        if (file.get() == INVALID_HANDLE_VALUE)
            Sleep(10);
    }
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE) << GetLastError();
    Sleep(60000);
}

// A process that holds a file open (for reading and writing) while the test runs.
class Holder {
public:
    explicit Holder(const std::wstring& path)
    {
        testsupport::setVariable("TORVEL_TEST_CHILD", kHolderTest);
        testsupport::setVariable("TORVEL_HELD_FILE", narrow(path).c_str());
        program_ = testsupport::startProgram(testsupport::selfPath(),
                                             {std::string("--gtest_filter=") + kHolderTest, "--secret=hunter2"});
        testsupport::setVariable("TORVEL_TEST_CHILD", nullptr);
        testsupport::setVariable("TORVEL_HELD_FILE", nullptr);
        if (!testsupport::waitUntilHeld(path))
            ADD_FAILURE() << "the holder did not open the file";
    }
    ~Holder() { testsupport::stopProgram(program_); }

    unsigned long pid() const { return program_.processId; }

private:
    testsupport::RunningProgram program_;
};

TEST(FileMove, AMoveOfAHeldFileNamesItsHolderByImagePath)
{
    TempDir dir;
    const std::wstring source = dir.winPath() + L"\\held.txt";
    const std::wstring target = dir.winPath() + L"\\moved.txt";
    writeFile(source);
    Holder holder(source);
    try {
        VFile::moveEx(source, target, 0);
        FAIL() << "moved";
    } catch (const VSharingViolationException& e) {
        const std::wstring self = [] {
            wchar_t path[1024];
            return std::wstring(path, GetModuleFileNameW(nullptr, path, 1024));
        }();
        const std::wstring expected = L"Move file '" + source + L"' to '" + target + L"'. Processes: PID(" +
                                      std::to_wstring(holder.pid()) + L") '" + self + L"'";
        EXPECT_NE(e.message.find(expected), std::wstring::npos) << narrow(e.message);
        // Named by its image, never by its command line.
        EXPECT_EQ(e.message.find(L"hunter2"), std::wstring::npos);
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(e.trace.front().line, 323);
    }
    EXPECT_TRUE(VFile::exist(source));
}

TEST(FileMove, HoldersOfWhatLiesBeneathAndNobodyElse)
{
    TempDir dir;
    const std::wstring inner = dir.winPath() + L"\\sub";
    CreateDirectoryW(inner.c_str(), nullptr);
    const std::wstring file = inner + L"\\f.txt";
    writeFile(file);
    // Our own handles never count.
    UniqueHandle own(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(RunTime::getProccessesByOpenedFile(file).empty());
    own.reset();
    Holder holder(file);
    const std::wstring pid = L"PID(" + std::to_wstring(holder.pid()) + L")";
    const std::set<std::wstring> byDirectory = RunTime::getProccessesByOpenedFile(dir.winPath());
    ASSERT_EQ(byDirectory.size(), 1u);
    EXPECT_EQ(byDirectory.begin()->rfind(pid, 0), 0u);
    // Letter case and separators do not matter; a sibling does not match.
    EXPECT_EQ(RunTime::getProccessesByOpenedFiles({file, inner + L"/F.TXT", dir.winPath() + L"\\other"}).size(), 1u);
    EXPECT_TRUE(RunTime::getProccessesByOpenedFile(dir.winPath() + L"\\other").empty());
}

TEST(FileMove, AMoveWithoutHoldersOrOfAMissingFileGivesThePlainText)
{
    TempDir dir;
    const std::wstring source = dir.winPath() + L"\\missing.txt";
    try {
        VFile::moveEx(source, dir.winPath() + L"\\x.txt", 0);
        FAIL() << "moved";
    } catch (const VFileNotFoundException& e) {
        EXPECT_NE(e.message.find(L"Move file '" + source + L"' to '"), std::wstring::npos);
        EXPECT_EQ(e.trace.front().line, 326);
    }
    // Never replaces without being asked.
    const std::wstring a = dir.winPath() + L"\\a.txt", b = dir.winPath() + L"\\b.txt";
    writeFile(a);
    writeFile(b);
    EXPECT_THROW(VFile::moveEx(a, b, 0), vosexception);
    EXPECT_NO_THROW(VFile::moveEx(a, b, MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(VFile::exist(a));
}

}  // namespace
