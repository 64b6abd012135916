#include "support/child_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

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
    // Named as the program to run, so a copy under another extension starts too.
    if (!CreateProcessW(widen(windowsPath).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "cannot start %s: error %lu\n", windowsPath.c_str(), GetLastError());
        return program;
    }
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
    if (int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ)) {
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(error));
        return program;
    }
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

void setVariable(const char* name, const char* value)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

namespace {

// The variable as a child would inherit it; the C runtime's copy on Windows may be stale.
std::optional<std::string> variable(const std::string& name)
{
#ifdef _WIN32
    const DWORD size = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::string value(size, '\0');
    value.resize(GetEnvironmentVariableA(name.c_str(), value.data(), size));
    return value;
#else
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

}  // namespace

int runProgram(const std::string& path, const std::vector<std::string>& arguments, const Variables& variables)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> previous;
    for (const auto& [name, value] : variables) {
        previous.emplace_back(name, variable(name));
        setVariable(name.c_str(), value.c_str());
    }
    RunningProgram program = startProgram(path, arguments);
    const int code = waitProgram(program);
    for (auto it = previous.rbegin(); it != previous.rend(); ++it)
        setVariable(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    return code;
}

int runSelf(const std::vector<std::string>& arguments) { return runProgram(selfPath(), arguments); }

int runChildTestOf(const std::string& program, const std::string& testFullName, const Variables& variables)
{
    Variables all = variables;
    all.emplace_back("TORVEL_TEST_CHILD", testFullName);
    return runProgram(program, {"--gtest_filter=" + testFullName}, all);
}

int runChildTest(const std::string& testFullName, const Variables& variables)
{
    return runChildTestOf(selfPath(), testFullName, variables);
}

bool isChildTest(const std::string& testFullName)
{
    const char* value = std::getenv("TORVEL_TEST_CHILD");
    return value && testFullName == value;
}

}  // namespace testsupport
