#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/file.h"
#include "core/open_file_holders.h"
#include "core/win32_error.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "support/checks.h"

#ifndef _WIN32
#include <filesystem>

#include <sys/stat.h>
#endif

namespace {

using testsupport::TempDir;

using testsupport::narrow;

void writeFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "data", 4, &written, nullptr);
    CloseHandle(file);
}

const char kHolderTest[] = "FileMoveHolder.HoldsTheFileOpen";

// Child side, for the tests that run this program as a holder: opens the file named in the
// environment for reading and writing, sharing reading only, and keeps it open until the parent
// ends it.
TEST(FileMoveHolder, HoldsTheFileOpen)
{
    if (!testsupport::isChildTest(kHolderTest))
        GTEST_SKIP() << "runs as the holder of other tests";
    const char* path = std::getenv("TORVEL_HELD_FILE");
    ASSERT_NE(path, nullptr);
    const std::wstring wide(path, path + strlen(path));
    // The parent probes the file until this open shows; a probe that is open at this moment makes
    // the open fail with a sharing violation, so that one is tried again.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 400 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION)
            break;
        if (file == INVALID_HANDLE_VALUE)
            Sleep(10);
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    Sleep(INFINITE);
}

// The child helper as the system names its image: Z: is the build host's root on both builds.
std::wstring helperImage()
{
#ifdef _WIN32
    std::wstring result = L"Z:";
    for (const char* c = CHILD_HELPER_PATH; *c; ++c)
        result += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return result;
#else
    return std::wstring(CHILD_HELPER_PATH, CHILD_HELPER_PATH + strlen(CHILD_HELPER_PATH));
#endif
}

// The child helper holding a file open (for reading and writing, sharing reading) until the test
// ends it; a password in its command line.
class Holder {
public:
    explicit Holder(const std::wstring& path, const char* command = "hold")
    {
        program_ = testsupport::startProgram(CHILD_HELPER_PATH, {command, narrow(path), "--password=hunter2"});
        if (!testsupport::waitUntilHeld(path))
            ADD_FAILURE() << "the holder did not open the file";
    }
    ~Holder() { testsupport::stopProgram(program_); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    unsigned long pid() const { return program_.processId; }

private:
    testsupport::RunningProgram program_;
};

TEST(FileMove, AMoveOfAHeldFileNamesItsHolderByItsMaskedCommandLine)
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
        const std::wstring prefix = L"Move file '" + source + L"' to '" + target + L"'. Processes: PID(" +
                                    std::to_wstring(holder.pid()) + L") '";
        const size_t start = e.message.find(prefix);
        ASSERT_NE(start, std::wstring::npos) << narrow(e.message);
        const std::wstring described = e.message.substr(start + prefix.size());
        // The command line, not the image alone, and its password hidden.
        for (const std::wstring& piece : {helperImage(), std::wstring(L" hold "), source, std::wstring(L"--password=*")})
            EXPECT_NE(described.find(piece), std::wstring::npos) << narrow(piece) << " in " << narrow(described);
        EXPECT_EQ(e.message.find(L"hunter2"), std::wstring::npos) << narrow(e.message);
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
    HANDLE own = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(RunTime::getProccessesByOpenedFile(file).empty());
    CloseHandle(own);
    Holder holder(file);
    const std::wstring pid = L"PID(" + std::to_wstring(holder.pid()) + L")";
    const std::set<std::wstring> byDirectory = RunTime::getProccessesByOpenedFile(dir.winPath());
    ASSERT_EQ(byDirectory.size(), 1u);
    EXPECT_EQ(byDirectory.begin()->rfind(pid, 0), 0u);
    // Letter case and separators do not matter; a sibling does not match.
    EXPECT_EQ(RunTime::getProccessesByOpenedFiles({file, inner + L"/F.TXT", dir.winPath() + L"\\other"}).size(), 1u);
    EXPECT_TRUE(RunTime::getProccessesByOpenedFile(dir.winPath() + L"\\other").empty());
}

TEST(FileMove, ASharingViolationWithNoHolderFoundGivesThePlainText)
{
    TempDir dir;
    const std::wstring source = dir.winPath() + L"\\mine.txt";
    const std::wstring target = dir.winPath() + L"\\moved.txt";
    writeFile(source);
    // Held by this process only, whose handles the lookup never counts.
    HANDLE own = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    try {
        VFile::moveEx(source, target, 0);
        ADD_FAILURE() << "moved";
    } catch (const VSharingViolationException& e) {
        EXPECT_EQ(e.message.find(L"Processes:"), std::wstring::npos) << narrow(e.message);
        EXPECT_NE(e.message.find(L"Move file '" + source + L"' to '" + target + L"'"), std::wstring::npos);
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(e.trace.front().line, 326);
    }
    CloseHandle(own);
}

#ifndef _WIN32
// A holder of a pipe: its handle is a "File" whose path never resolves, since it is no disk file.
TEST(FileMove, AHandleThatIsNoDiskFileNeverMatches)
{
    TempDir dir;
    const std::wstring pipe = dir.winPath() + L"\\pipe";
    ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
    testsupport::RunningProgram holder = testsupport::startProgram(CHILD_HELPER_PATH, {"holdshared", narrow(pipe)});
    // Its open shows in its descriptors, not as a sharing violation.
    const std::string descriptors = "/proc/" + std::to_string(holder.processId) + "/fd";
    bool held = false;
    for (int i = 0; i < 400 && !held; ++i) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(descriptors, error), end; !error && it != end; it.increment(error))
            held = held || std::filesystem::read_symlink(it->path(), error) == dir.path() + "/pipe";
        if (!held)
            Sleep(25);
    }
    ASSERT_TRUE(held);
    EXPECT_TRUE(RunTime::getProccessesByOpenedFiles({pipe, dir.winPath()}).empty());
    testsupport::stopProgram(holder);
}
#endif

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
