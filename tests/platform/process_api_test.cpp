// The system calls the process layer stands on, as it relies on them (both builds).
#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <string>

#include "core/unique_resource.h"
#include "process_fixture.h"
#include "support/machine_root.h"

namespace {

// Folds one character at a time, which is enough to compare two spellings of the same image path.
std::wstring lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return text;
}

TEST(ProcessApi, BinaryTypeComesFromTheFileNotItsName)
{
    testsupport::TempDir dir;
    // Starts as a value that is no binary type; 0 would not do, since it is SCS_32BIT_BINARY.
    DWORD type = 0xFFFF;
    EXPECT_TRUE(GetBinaryTypeW(proctest::helperPath().c_str(), &type));
    EXPECT_EQ(type, static_cast<DWORD>(SCS_64BIT_BINARY));
    // The name says program but the content is a shell script, so a check by extension would
    // wrongly pass.
    const std::wstring script = dir.winPath() + L"\\fake.exe";
    proctest::writeFile(script, "#!/bin/sh\necho\n");
    EXPECT_FALSE(GetBinaryTypeW(script.c_str(), &type));
    EXPECT_FALSE(GetBinaryTypeW((dir.winPath() + L"\\missing.exe").c_str(), &type));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ProcessApi, AProcessOpenedByIdNamesItsImage)
{
    const UniqueHandle self(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
    ASSERT_NE(self.get(), nullptr);
    wchar_t image[1024];
    // Goes in as the buffer's capacity in characters and comes back as the length of the path.
    DWORD size = 1024;
    ASSERT_TRUE(QueryFullProcessImageNameW(self.get(), 0, image, &size));
    wchar_t module[1024];
    const DWORD length = GetModuleFileNameW(nullptr, module, 1024);
    EXPECT_EQ(lower(image), lower(std::wstring(module, length)));
    // Three characters cannot hold a full path, which forces the error for a short buffer.
    size = 3;
    EXPECT_FALSE(QueryFullProcessImageNameW(self.get(), 0, image, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
}

TEST(ProcessApi, ExitCodesWhileRunningAndAfterTermination)
{
    // CreateProcessW may write into the command line, so it has to be a modifiable string and not
    // a literal.
    std::wstring line = L"\"" + proctest::helperPath() + L"\" sleep 20000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &process));
    // Both handles get owners before the first check, so they are closed however the test ends.
    const UniqueHandle thread(process.hThread), child(process.hProcess);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(TerminateProcess(process.hProcess, 42));
    // TerminateProcess only starts the ending; the exit code is final once the handle is
    // signalled.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 42u);

    // With no application name given, the quoted first word of the line is the program.
    std::wstring missing = L"\"C:\\no\\such\\program.exe\" x";
    EXPECT_FALSE(
        CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
}

}  // namespace
