// Child processes are known by their process handles.
#include "support/child_process.h"

#include <windows.h>

#include <cstdio>

#include "core/unique_resource.h"

namespace testsupport {

namespace {

// Gives each byte the wide character of the same value. The cast through unsigned char prevents
// sign extension: 0xE9 becomes 0x00E9, not 0xFFE9.
std::wstring widen(const std::string& s)
{
    std::wstring w;
    for (char c : s)
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

}  // namespace

// On success the caller holds the process handle until stopProgram or waitProgram closes it; on
// failure the result is a default RunningProgram.
RunningProgram startProgram(const std::string& path, const std::vector<std::string>& arguments)
{
    RunningProgram program;
    // The build of a cross compiler names its outputs by their Unix paths; Wine shows / as Z:.
    std::string windowsPath = path;
    // For example, /build/child.exe becomes Z:\build\child.exe.
    if (!windowsPath.empty() && windowsPath[0] == '/') {
        windowsPath = "Z:" + windowsPath;
        for (char& c : windowsPath)
            if (c == '/')
                c = '\\';
    }
    // The quotes keep a path or argument with spaces in one piece. CreateProcessW may write to
    // this buffer, so it is a mutable string.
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
    // Closes the unneeded thread handle on return; the thread itself runs on.
    const UniqueHandle thread(process.hThread);
    program.process = reinterpret_cast<intptr_t>(process.hProcess);
    program.processId = process.dwProcessId;
    return program;
}

void stopProgram(RunningProgram& program)
{
    if (program.process == 0)
        return;
    const UniqueHandle process(reinterpret_cast<HANDLE>(program.process));
    TerminateProcess(process.get(), 1);
    // TerminateProcess returns before the process is gone, so wait for its end.
    WaitForSingleObject(process.get(), INFINITE);
    program = RunningProgram{};
}

int waitProgram(RunningProgram& program)
{
    if (program.process == 0)
        return -1;
    int code = -1;
    const UniqueHandle process(reinterpret_cast<HANDLE>(program.process));
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process.get(), &exitCode))
        code = static_cast<int>(exitCode);
    program = RunningProgram{};
    return code;
}

// A zero timeout polls without blocking. A running program keeps its handle; an ended one goes
// through waitProgram, which closes it and resets the struct.
std::optional<int> endedProgram(RunningProgram& program)
{
    if (program.process == 0 || WaitForSingleObject(reinterpret_cast<HANDLE>(program.process), 0) != WAIT_OBJECT_0)
        return std::nullopt;
    return waitProgram(program);
}

// A null value deletes the variable.
void setVariable(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

// The process's own block: the C runtime's copy may be stale.
std::optional<std::string> getVariable(const std::string& name)
{
    // The size counts the terminator, the second call's result does not: "abc" gives 4, then 3. A
    // variable set to nothing gives 1, so it differs from an unset one.
    const DWORD size = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::string value(size, '\0');
    value.resize(GetEnvironmentVariableA(name.c_str(), value.data(), size));
    return value;
}

}  // namespace testsupport
