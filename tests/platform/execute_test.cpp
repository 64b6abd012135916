/*
 * Runs a helper program through Execute and compares what comes back with what the helper's
 * command words ask for. Control goes from start, which also fills in the command line, to
 * readOutput, which collects both streams until they end, the time is over or an event fires, and
 * then to exitCode. Other cases check that a child outlives a time-out, that arguments, folder and
 * environment arrive unchanged, and that a failed start keeps passwords out of the log and the
 * exception.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/command_line.h"
#include "platform/execute.h"
#include "process_fixture.h"
#include "support/machine_root.h"
#include "svcclient/panel_stub.h"

namespace {

using proctest::helperPath;
using proctest::narrow;
using RunTime::Execute;

constexpr size_t kMiB = 1024 * 1024;

// tolower is defined only for the values of an unsigned char and EOF, so a negative char must be
// cast first.
std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Runs the helper with the commands; its output and exit code.
struct ChildRun {
    std::string out;
    std::string err;
    DWORD code = 0;
    std::wstring commandLine;
};

// The read has no time limit, so a helper that never ends would hang the test instead of failing
// it. A failed start leaves by its exception, before anything is read.
ChildRun runHelper(const std::wstring& commands)
{
    ChildRun run;
    Execute child;
    child.start(run.commandLine, helperPath(), commands, false);
    EXPECT_TRUE(child.readOutput(run.out, run.err, nullptr, INFINITE));
    run.code = child.exitCode();
    return run;
}

// Each stream carries 3145728 = 3 * 1024 * 1024 bytes, far more than a pipe holds by default. A
// reader that took one stream to its end before the other would leave the child blocked on a full
// pipe and both sides waiting.
TEST(Execute, CapturesSeveralMiBOfEachStreamInterleaved)
{
    const ChildRun run = runHelper(L"both 3145728 exit 0");
    EXPECT_EQ(run.out, std::string(3 * kMiB, 'o'));
    EXPECT_EQ(run.err, std::string(3 * kMiB, 'e'));
    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(run.commandLine, L"\"" + helperPath() + L"\" both 3145728 exit 0");
}

TEST(Execute, ExitCodesAndSmallOutputs)
{
    const struct {
        const wchar_t* commands;
        size_t out;
        size_t err;
        DWORD code;
    } cases[] = {
        {L"exit 0", 0, 0, 0},
        {L"err 10 exit 1", 0, 10, 1},
        {L"out 1 exit 3", 1, 0, 3},
        {L"out 100000 err 100000 exit 255", 100000, 100000, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.commands));
        const ChildRun run = runHelper(c.commands);
        EXPECT_EQ(run.out.size(), c.out);
        EXPECT_EQ(run.err.size(), c.err);
        EXPECT_EQ(run.code, c.code);
    }
}

TEST(Execute, OutputBeyondTheLimitIsReadToTheEndAndDropped)
{
    const ChildRun run = runHelper(L"out 20971520 exit 4");
    EXPECT_GE(run.out.size(), Execute::kDefaultOutputLimit);
    EXPECT_LT(run.out.size(), Execute::kDefaultOutputLimit + 1024);
    // Code 4 shows that the child wrote all its 20 MiB and went on to its exit command; a reader
    // that stopped at the limit would leave it stuck in a write.
    EXPECT_EQ(run.code, 4u);

    // One text for both streams counts twice, so it stops near half the limit.
    Execute child;
    std::wstring line;
    child.start(line, helperPath(), L"both 10485760", false);
    std::string both;
    EXPECT_TRUE(child.readOutput(both, both, nullptr, INFINITE));
    EXPECT_GE(both.size(), Execute::kDefaultOutputLimit / 2);
    EXPECT_LT(both.size(), Execute::kDefaultOutputLimit / 2 + 1024);
    EXPECT_NE(both.find('o'), std::string::npos);
    EXPECT_NE(both.find('e'), std::string::npos);
    EXPECT_EQ(child.exitCode(), 0u);
}

TEST(Execute, AChildThatReadsItsInputSeesItsEnd)
{
    const ChildRun run = runHelper(L"stdin exit 7");
    EXPECT_EQ(run.out, "stdin:0\n");
    EXPECT_EQ(run.code, 7u);
}

TEST(Execute, TimeOutsLeaveTheChildRunning)
{
    Execute child;
    std::wstring line;
    child.start(line, helperPath(), L"out 5 sleep 20000", false);
    std::string out, err;
    // Three seconds are enough for five letters but not for the 20 second sleep, so the read gives
    // up with what it has so far.
    EXPECT_FALSE(child.readOutput(out, err, nullptr, 3000));
    EXPECT_EQ(out, "ooooo");
    EXPECT_FALSE(child.waitForExit(100));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.processHandle(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    // The caller's event ends the read when it fires.
    const UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread signaller([&stop] {
        Sleep(200);
        SetEvent(stop.get());
    });
    const DWORD before = GetTickCount();
    EXPECT_FALSE(child.readOutput(out, err, stop.get(), INFINITE));
    // About 17 of the child's 20 seconds are left when the read begins, so an end within 10
    // seconds can only come from the event. The unsigned difference stays right when the tick
    // count wraps.
    EXPECT_LT(GetTickCount() - before, 10000u);
    signaller.join();

    // Stopping it is the caller's decision.
    ASSERT_TRUE(TerminateProcess(child.processHandle(), 9));
    EXPECT_TRUE(child.waitForExit(10000));
    EXPECT_EQ(child.exitCode(), 9u);
}

TEST(Execute, ArgumentsDirectoryAndEnvironmentReachTheChild)
{
    const std::vector<std::wstring> arguments = {L"two words", L"", L"quote\"inside", L"back\\slash\\", L"&|^<>"};
    std::wstring text = L"argv";
    for (const auto& argument : arguments)
        text += L" " + quoteCommandLineArgument(argument);
    const ChildRun run = runHelper(text);
    std::string expected = "arg[0]=" + narrow(helperPath()) + "\narg[1]=argv\n";
    // The helper's path is arg[0] and the word argv is arg[1], so the first of the arguments comes
    // out as arg[2].
    for (size_t i = 0; i < arguments.size(); ++i)
        expected += "arg[" + std::to_string(i + 2) + "]=" + narrow(arguments[i]) + "\n";
    EXPECT_EQ(run.out, expected);

    testsupport::TempDir directory;
    std::wstring environment;
    {
        LPWCH block = GetEnvironmentStringsW();
        // The block is a run of null-terminated entries closed by an empty one. Each entry is
        // copied with its terminator; the closing empty entry is not.
        for (LPWCH entry = block; *entry; entry += wcslen(entry) + 1)
            environment += std::wstring(entry) + L'\0';
        FreeEnvironmentStringsW(block);
    }
    environment += std::wstring(L"TORVEL_CHILD_VALUE=42") + L'\0';
    wchar_t before[1024];
    GetCurrentDirectoryW(1024, before);
    Execute child;
    std::wstring line;
    child.start(line, helperPath(), L"cwd env TORVEL_CHILD_VALUE", true, 0, environment, directory.winPath(), false,
                false, false);
    std::string out, err;
    EXPECT_TRUE(child.readOutput(out, err, nullptr, INFINITE));
    EXPECT_EQ(child.exitCode(), 0u);
    wchar_t after[1024];
    GetCurrentDirectoryW(1024, after);
    EXPECT_EQ(std::wstring(before), std::wstring(after));
    const std::string cwd = out.substr(0, out.find('\n'));
    EXPECT_EQ(lower(cwd), lower(narrow(directory.winPath())));
    EXPECT_NE(out.find("TORVEL_CHILD_VALUE=42\n"), std::string::npos) << out;
}

TEST(Execute, AFailedStartIsLoggedAndThrownMasked)
{
    testsupport::TempDir directory;
    const std::wstring text = directory.winPath() + L"\\notes.txt";
    proctest::writeFile(text, "plain text, no program");
    svctest::LogRecorder recorder;
    Execute child;
    std::wstring line;
    try {
        // The two options cover both spellings of a password, joined by = and as the next word.
        // The first must come out as --password=* and the second as -pwd *.
        child.start(line, text, L"--password=secret -pwd hidden", true, false, false);
        FAIL() << "started";
    } catch (const vosexception& e) {
        EXPECT_NE(e.message.find(L"Unable to start (" + text + L" \"--password=*\" -pwd *)"), std::wstring::npos)
            << narrow(e.message);
        EXPECT_EQ(e.message.find(L"secret"), std::wstring::npos);
        EXPECT_EQ(e.trace.front().line, 704);
    }
    bool logged = false;
    for (const auto& entry : recorder.lines()) {
        EXPECT_EQ(entry.text.find(L"secret"), std::wstring::npos);
        EXPECT_EQ(entry.text.find(L"hidden"), std::wstring::npos);
        logged = logged || entry.text.find(L"path: " + text + L", args: ") != std::wstring::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(Execute, DuplicateOfAnEmptyHolderStaysEmpty)
{
    // The target starts with a real event, so the checks below show that duplicating an empty
    // holder replaces the old handle and does not keep it.
    RunTime::AutoHandle empty, target(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_NO_THROW(empty.duplicate(target, true));
    EXPECT_FALSE(target);
    // Empty is 0, never INVALID_HANDLE_VALUE: that value is also the current process.
    EXPECT_EQ(target.get(), nullptr);
}

}  // namespace
