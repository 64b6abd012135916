// The process starter of the utility runner: a program or a command line, with each standard
// stream taken from a pipe, a file or the parent, on the interactive desktop, and under the
// impersonated account when its administrator standing differs from the process's.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "platform/file_ops.h"
#include "svcclient/pipe.h"

class vexecutil {
public:
    vexecutil() = default;
    ~vexecutil() = default;
    vexecutil(const vexecutil&) = delete;
    vexecutil& operator=(const vexecutil&) = delete;

    void start();
    // True once the child has ended; false on a time-out.
    bool waitForExit(DWORD milliseconds);
    // STILL_ACTIVE while the child runs.
    DWORD exitCode();
    DWORD creationFlags() const;
    // Any stream redirected, or the parent's handles asked for.
    bool redirected() const;

    std::wstring arguments;
    bool noWindow = false;
    void* environment = nullptr;
    std::wstring path;
    bool stderrPipe = false;
    bool stderrToStdout = false;
    bool stdinPipe = false;
    bool stdoutPipe = false;
    bool inheritStdHandles = false;
    std::wstring workingDirectory;
    std::wstring stdinFile;
    std::wstring stdoutFile;
    std::wstring stderrFile;
    bool inheritDesktop = false;
    bool suspended = false;
    bool overlappedPipes = true;

    // Destroyed in reverse order: the process handles close first, then the pipe ends.
    std::unique_ptr<Con::Pipe> stdinEnd;
    std::unique_ptr<Con::Pipe> stdoutEnd;
    std::unique_ptr<Con::Pipe> stderrEnd;
    RunTime::AutoHandle processHandle;
    RunTime::AutoHandle threadHandle;
    DWORD processId = 0;
    DWORD threadId = 0;

private:
    // Starts the child with the standard handles filled in, under the token the child needs.
    void launch(STARTUPINFOW& startup);
};
