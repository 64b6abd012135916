/*
 * Runs the child helper through vexecutil and checks where its streams go, its exit code, what a
 * failed start leaves behind and which account the child gets. Each case fills in the runner's
 * fields, calls start(), reads the output pipe to its end if there is one, and only then waits and
 * asks for the exit code. That order matters, since a child blocked on a full pipe would never
 * exit. The helper's arguments make the output predictable: "out 3 err 2" gives three o and two e.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "core/directory.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/process_starter.h"
#include "platform/security_fixture.h"
#include "process_fixture.h"
#include "support/machine_root.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

// Reads through the native path and in binary mode, so the bytes are compared as they are on disk.
// A file that cannot be opened reads as empty.
std::string readNative(const std::wstring& path)
{
    std::ifstream file(proctest::nativePath(path), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

size_t countOf(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

TEST(ProcessStarter, StreamsGoToPipesAndFiles)
{
    testsupport::TempDir dir;
    const std::wstring outFile = dir.winPath() + L"\\out.txt";
    // Longer than the five characters written later, so if the file were not cut on opening, the
    // rest of the x characters would show.
    proctest::writeFile(outFile, std::string(100, 'x'));

    {
        vexecutil runner;
        runner.path = proctest::helperPath();
        runner.arguments = L"out 3 err 2 exit 4";
        runner.stdoutPipe = true;
        runner.stderrToStdout = true;
        runner.noWindow = true;
        runner.start();
        const std::string text = runner.stdoutEnd->readAll();
        EXPECT_EQ(countOf(text, 'o'), 3u);
        EXPECT_EQ(countOf(text, 'e'), 2u);
        ASSERT_TRUE(runner.waitForExit(INFINITE));
        EXPECT_EQ(runner.exitCode(), 4u);
    }
    {
        // Both streams into one file, which is replaced.
        vexecutil runner;
        runner.path = proctest::helperPath();
        runner.arguments = L"out 3 err 2";
        runner.stdoutFile = outFile;
        runner.stderrToStdout = true;
        runner.start();
        ASSERT_TRUE(runner.waitForExit(INFINITE));
        // Exactly "oooee" also shows that the two streams share one position in the file and
        // neither writes over the other.
        EXPECT_EQ(readNative(outFile),
                  "ooo"
                  "ee");
    }
    {
        vexecutil runner;
        runner.path = proctest::helperPath();
        runner.arguments = L"stdin";
        runner.stdinPipe = true;
        runner.stdoutPipe = true;
        runner.start();
        runner.stdinEnd->write("abc", 3, true);
        // Closing the pipe gives the child its end of input. Until then it could go on waiting for
        // more, and readAll below would wait with it. The three bytes of "abc" come back as
        // "stdin:3".
        runner.stdinEnd->close(false);
        EXPECT_EQ(runner.stdoutEnd->readAll(), "stdin:3\n");
        EXPECT_TRUE(runner.waitForExit(INFINITE));
    }
}

TEST(ProcessStarter, ParentHandlesReachTheChild)
{
    testsupport::TempDir dir;
    const std::wstring outFile = dir.winPath() + L"\\parent.txt";
    // The TRUE makes the handle inheritable; a handle without it does not pass to a child by
    // inheritance.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle file(CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    // The standard handles belong to the whole process, so they are kept here and put back before
    // the result is checked.
    const HANDLE savedOut = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE savedErr = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file.get());
    SetStdHandle(STD_ERROR_HANDLE, file.get());
    {
        vexecutil runner;
        runner.path = proctest::helperPath();
        runner.arguments = L"out 4";
        runner.inheritStdHandles = true;
        runner.start();
        EXPECT_TRUE(runner.waitForExit(INFINITE));
    }
    SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
    SetStdHandle(STD_ERROR_HANDLE, savedErr);
    // Closes the parent's own handle before the file is read back.
    file.reset();
    EXPECT_EQ(readNative(outFile), "oooo");
}

TEST(ProcessStarter, ExitCodeOfARunningChildIsStillActive)
{
    vexecutil runner;
    runner.path = proctest::helperPath();
    runner.arguments = L"sleep 3000";
    runner.stdoutPipe = true;
    runner.start();
    EXPECT_FALSE(runner.waitForExit(0));
    // exitCode does not wait: for a child still running it passes on the system's STILL_ACTIVE,
    // which is the number 259.
    EXPECT_EQ(runner.exitCode(), static_cast<DWORD>(STILL_ACTIVE));
    // Ends the child now instead of leaving it asleep for the rest of its three seconds.
    TerminateProcess(runner.processHandle.get(), 1);
}

TEST(ProcessStarter, AFailedStartKeepsTheDirectoryAndHidesPasswords)
{
    testsupport::TempDir dir;
    const std::wstring before = VDirectory::current();
    vexecutil runner;
    runner.path = dir.winPath() + L"\\missing.exe";
    runner.arguments = L"--password=secret42 plain";
    // Differs from the current directory, so a failed start that left the process there would show
    // in the last check.
    runner.workingDirectory = dir.winPath();
    try {
        runner.start();
        FAIL() << "started";
    } catch (const vosexception& e) {
        EXPECT_NE(e.message.find(L"CreateProcess '"), std::wstring::npos);
        EXPECT_NE(e.message.find(L"--password=*"), std::wstring::npos);
        // The message has to quote the command line, for diagnosis, with the password's value
        // replaced by a star.
        EXPECT_EQ(e.message.find(L"secret42"), std::wstring::npos);
    }
    EXPECT_EQ(VDirectory::current(), before);
}

TEST(ProcessStarter, AnImpersonatedUserRunsTheChildAsThatUser)
{
    if (securitytest::underWine())
        GTEST_SKIP() << "Linux accounts only: Wine logs any account on as the current user";
#ifndef _WIN32
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may start a child as another account";
#endif
    UniqueHandle token;
    ASSERT_TRUE(LogonUserW(L"nobody", L".", L"", LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, token.put()));
    // Declared outside the block because it is compared after the impersonation has ended.
    std::string text;
    {
        securitytest::Impersonation as(token.get());
        ASSERT_TRUE(as.active());
        vexecutil runner;
        runner.path = L"Z:\\usr\\bin\\id";
        // Prints the real user id as a number. The effective id alone would not show whether the
        // child had fully changed account.
        runner.arguments = L"-ru";
        runner.stdoutPipe = true;
        try {
            runner.start();
        } catch (const vexception& e) {
            FAIL() << proctest::narrow(e.toString());
        }
        text = runner.stdoutEnd->readAll();
        EXPECT_TRUE(runner.waitForExit(INFINITE));
        EXPECT_EQ(runner.exitCode(), 0u);
    }
#ifndef _WIN32
    // The id is looked up because systems number this account differently; where it is 65534, the
    // expected text is "65534" and a newline.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(text, std::to_string(nobody->pw_uid) + "\n");
#endif
}

}  // namespace
