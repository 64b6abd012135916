#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/execute_context.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/open_file_holders.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "support/checks.h"

#ifndef _WIN32
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    Sleep(INFINITE);
}

// What the process logs while it lives, at any level: messages and exceptions as their texts.
class LogRecorder : public ILogListener {
public:
    LogRecorder() { listeners().push_back(this); }
    ~LogRecorder() override
    {
        auto& all = listeners();
        all.remove(this);
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    void onException(int level, const vexception& error) override { add(level, error.toString()); }
    void onMessage(int level, const std::wstring& text) override { add(level, text); }

    // The texts of a level that contain every piece.
    size_t count(int level, std::initializer_list<std::wstring> pieces) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::count_if(records_.begin(), records_.end(), [&](const std::pair<int, std::wstring>& record) {
            return record.first == level && std::all_of(pieces.begin(), pieces.end(), [&](const std::wstring& piece) {
                       return record.second.find(piece) != std::wstring::npos;
                   });
        });
    }
    bool anyContains(const std::wstring& piece) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::any_of(records_.begin(), records_.end(), [&](const std::pair<int, std::wstring>& record) {
            return record.second.find(piece) != std::wstring::npos;
        });
    }

private:
    static std::list<ILogListener*>& listeners()
    {
        return ExecuteContext::logSettings(ExecuteContext::instance())->listeners;
    }
    void add(int level, std::wstring text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_.emplace_back(level, std::move(text));
    }

    mutable std::mutex lock_;
    std::vector<std::pair<int, std::wstring>> records_;
};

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

// The child helper holding a file open until the test ends it ("hold": for reading, sharing
// reading; "holdshared": for reading and writing, sharing everything); a password in its command
// line.
class Holder : public testsupport::Holder {
public:
    explicit Holder(const std::wstring& path, const char* command = "hold")
        : testsupport::Holder(CHILD_HELPER_PATH, {command, narrow(path), "--password=hunter2"}, path)
    {
    }
};

TEST(FileMove, AMoveOfAHeldFileNamesItsHolderByItsMaskedCommandLine)
{
    TempDir dir;
    const std::wstring source = dir.winPath() + L"\\held.txt";
    const std::wstring target = dir.winPath() + L"\\moved.txt";
    writeFile(source);
    Holder holder(source);
    LogRecorder records;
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
        for (const std::wstring& piece :
             {helperImage(), std::wstring(L" hold "), source, std::wstring(L"--password=*")})
            EXPECT_NE(described.find(piece), std::wstring::npos) << narrow(piece) << " in " << narrow(described);
        EXPECT_EQ(e.message.find(L"hunter2"), std::wstring::npos) << narrow(e.message);
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(e.trace.front().line, 323);
        // The log names it by the same masked line.
        const std::wstring process = L"process(" + std::to_wstring(holder.pid()) + L") '" + described;
        EXPECT_EQ(records.count(LogManager::Info, {L"Check " + process, L"' handles..."}), 1u);
        EXPECT_EQ(records.count(LogManager::Info, {L"opened by " + process, L"Handle path: '" + source + L"'"}), 1u);
    }
    EXPECT_FALSE(records.anyContains(L"hunter2"));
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

// Read-and-write handles carry an access mask of synchronous pipes, whose path query can hang:
// the lookup never examines them, so such a holder goes unnamed.
TEST(FileMove, AReadAndWriteHolderIsNeverExamined)
{
    TempDir dir;
    const std::wstring file = dir.winPath() + L"\\f.txt";
    writeFile(file);
    const struct {
        const char* command;
        bool named;
    } cases[] = {{"hold", true}, {"holdshared", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Holder holder(file, c.command);
        const std::set<std::wstring> found = RunTime::getProccessesByOpenedFile(file);
        EXPECT_EQ(found.size(), c.named ? 1u : 0u);
        if (c.named && !found.empty()) {
            EXPECT_EQ(found.begin()->rfind(L"PID(" + std::to_wstring(holder.pid()) + L")", 0), 0u);
        }
    }
}

// A holder's command line may run to 32K characters: the result and the log show it masked, then
// clipped.
TEST(FileMove, AHolderWithAHugeCommandLineIsShownClipped)
{
    TempDir dir;
    const std::wstring file = dir.winPath() + L"\\f.txt";
    writeFile(file);
    testsupport::RunningProgram program = testsupport::startProgram(
        CHILD_HELPER_PATH, {"hold", narrow(file), "--password=hunter2", std::string(20000, 'x')});
    ASSERT_TRUE(testsupport::waitUntilHeld(file));
    LogRecorder records;
    const std::set<std::wstring> found = RunTime::getProccessesByOpenedFile(file);
    testsupport::stopProgram(program);
    ASSERT_EQ(found.size(), 1u);
    const std::wstring& text = *found.begin();
    EXPECT_LT(text.size(), 4200u);
    EXPECT_NE(text.find(L"--password=*"), std::wstring::npos);
    EXPECT_NE(text.find(L" more characters)'"), std::wstring::npos) << narrow(text.substr(text.size() - 40));
    EXPECT_FALSE(records.anyContains(std::wstring(4200, L'x')));
    EXPECT_EQ(records.count(LogManager::Info, {L"opened by process(", L" more characters)'"}), 1u);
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
// Holders of a pipe. One that reads: its handle is a "File" whose path never resolves, since it is
// no disk file. One that reads and writes: its handle carries the mask of a synchronous pipe and is
// never looked at.
TEST(FileMove, AHandleThatIsNoDiskFileNeverMatches)
{
    TempDir dir;
    const std::wstring pipe = dir.winPath() + L"\\pipe";
    ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
    // Kept open here for reading and writing, so that a holder's open for reading never waits for a
    // writer; this process's handles are never examined.
    const int keep = open((dir.path() + "/pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    const struct {
        const char* command;
        bool examined;
    } cases[] = {{"hold", true}, {"holdshared", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        testsupport::RunningProgram holder = testsupport::startProgram(CHILD_HELPER_PATH, {c.command, narrow(pipe)});
        // Its open shows in its descriptors, not as a sharing violation.
        const std::string descriptors = "/proc/" + std::to_string(holder.processId) + "/fd";
        std::string held;
        for (int i = 0; i < 400 && held.empty(); ++i) {
            std::error_code error;
            for (std::filesystem::directory_iterator it(descriptors, error), end; !error && it != end;
                 it.increment(error))
                if (std::filesystem::read_symlink(it->path(), error) == dir.path() + "/pipe")
                    held = it->path().filename().string();
            if (held.empty())
                Sleep(25);
        }
        ASSERT_FALSE(held.empty());
        const unsigned long pid = holder.processId;
        LogRecorder records;
        EXPECT_TRUE(RunTime::getProccessesByOpenedFiles({pipe, dir.winPath()}).empty());
        testsupport::stopProgram(holder);
        // The worker, the path resolution and the handle check each say why, at Warning.
        const std::wstring handle = formatString(L"0x%hx", static_cast<unsigned>(std::stoul(held)));
        const size_t expected = c.examined ? 1u : 0u;
        EXPECT_EQ(records.count(LogManager::Warning, {L"Unable to resolve process(" + std::to_wstring(pid) + L") '",
                                                      L" handle " + handle + L" path."}),
                  expected);
        if (c.examined) {
            EXPECT_GE(records.count(LogManager::Warning, {L"function expected the specified file is a disk file"}), 1u);
            EXPECT_GE(records.count(LogManager::Warning, {L"GetFilePathByHandle() function cannot resolve file name."}),
                      1u);
        }
    }
    close(keep);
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
