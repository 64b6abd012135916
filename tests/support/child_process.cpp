#include "support/child_process.h"

#include <cstdlib>

#include "support/machine_root.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
std::wstring widen(const std::string& s)
{
    std::wstring w;
    for (char c : s)
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}
#endif

}  // namespace

int runSelf(const std::vector<std::string>& arguments)
{
#ifdef _WIN32
    std::wstring commandLine = L"\"" + widen(selfPath()) + L"\"";
    for (const auto& argument : arguments)
        commandLine += L" \"" + widen(argument) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
#else
    std::string self = selfPath();
    std::vector<char*> argv;
    argv.push_back(self.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

int runChildTest(const std::string& testFullName)
{
#ifdef _WIN32
    SetEnvironmentVariableA("TORVEL_TEST_CHILD", testFullName.c_str());
    int code = runSelf({"--gtest_filter=" + testFullName});
    SetEnvironmentVariableA("TORVEL_TEST_CHILD", nullptr);
#else
    setenv("TORVEL_TEST_CHILD", testFullName.c_str(), 1);
    int code = runSelf({"--gtest_filter=" + testFullName});
    unsetenv("TORVEL_TEST_CHILD");
#endif
    return code;
}

bool isChildTest(const std::string& testFullName)
{
    const char* value = std::getenv("TORVEL_TEST_CHILD");
    return value && testFullName == value;
}

}  // namespace testsupport
