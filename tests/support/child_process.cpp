#include "support/child_process.h"

#include <cstdlib>

#include "support/machine_root.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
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

RunningProgram startProgram(const std::string& path, const std::vector<std::string>& arguments)
{
    RunningProgram program;
#ifdef _WIN32
    // The build of a cross compiler names its outputs by their Unix paths; Wine shows / as Z:.
    std::string windowsPath = path;
    if (!windowsPath.empty() && windowsPath[0] == '/') {
        windowsPath = "Z:" + windowsPath;
        for (char& c : windowsPath)
            if (c == '/')
                c = '\\';
    }
    std::wstring commandLine = L"\"" + widen(windowsPath) + L"\"";
    for (const auto& argument : arguments)
        commandLine += L" \"" + widen(argument) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return program;
    CloseHandle(process.hThread);
    program.process = reinterpret_cast<intptr_t>(process.hProcess);
    program.processId = process.dwProcessId;
#else
    std::vector<std::string> copies = arguments;
    copies.insert(copies.begin(), path);
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return program;
    program.process = pid;
    program.processId = static_cast<unsigned long>(pid);
#endif
    return program;
}

void stopProgram(RunningProgram& program)
{
    if (program.process == 0)
        return;
#ifdef _WIN32
    const HANDLE process = reinterpret_cast<HANDLE>(program.process);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
#else
    const auto pid = static_cast<pid_t>(program.process);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
#endif
    program = RunningProgram{};
}

int waitProgram(RunningProgram& program)
{
    if (program.process == 0)
        return -1;
    int code = -1;
#ifdef _WIN32
    const HANDLE process = reinterpret_cast<HANDLE>(program.process);
    WaitForSingleObject(process, INFINITE);
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process, &exitCode))
        code = static_cast<int>(exitCode);
    CloseHandle(process);
#else
    int status = 0;
    if (waitpid(static_cast<pid_t>(program.process), &status, 0) > 0)
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    program = RunningProgram{};
    return code;
}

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
