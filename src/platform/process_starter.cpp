#include "platform/process_starter.h"

#include <winuser.h>

#include "core/directory.h"
#include "core/exception.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/tracing.h"
#include "core/win32_error.h"
#include "platform/command_line.h"
#include "platform/object_security.h"
#include "platform/window_station.h"

namespace {

// TOKEN_IMPERSONATE besides reading and duplicating: the thread takes its token back after the
// window-station grant, which runs as the process.
constexpr DWORD kThreadTokenAccess = TOKEN_READ | TOKEN_DUPLICATE | TOKEN_IMPERSONATE;
constexpr wchar_t kDefaultDesktop[] = L"winsta0\\default";

// Puts the current directory back when the start ends, however it ends.
class CurrentDirectoryRestorer {
public:
    explicit CurrentDirectoryRestorer(const std::wstring& workingDirectory)
    {
        if (workingDirectory.empty())
            return;
        saved_ = VDirectory::current();
        active_ = true;
        // Its result is not looked at: the child is then created where the parent stands.
        SetCurrentDirectoryW(workingDirectory.c_str());
    }
    ~CurrentDirectoryRestorer()
    {
        if (active_)
            SetCurrentDirectoryW(saved_.c_str());
    }
    CurrentDirectoryRestorer(const CurrentDirectoryRestorer&) = delete;
    CurrentDirectoryRestorer& operator=(const CurrentDirectoryRestorer&) = delete;

private:
    std::wstring saved_;
    bool active_ = false;
};

// The account the grant is made for may not change the interactive station's list; the process
// may. The thread stops impersonating for the grant and takes its token back afterwards, also
// when the grant fails.
class ImpersonationPause {
public:
    explicit ImpersonationPause(HANDLE threadToken) : threadToken_(threadToken) { RevertToSelf(); }
    ~ImpersonationPause() { ImpersonateLoggedOnUser(threadToken_); }
    ImpersonationPause(const ImpersonationPause&) = delete;
    ImpersonationPause& operator=(const ImpersonationPause&) = delete;

private:
    HANDLE threadToken_;
};

// The primary token to start the child with: the impersonated account's, when its administrator
// standing differs from the process's; none otherwise.
UniqueHandle primaryTokenForChild(UniqueHandle& threadToken)
{
    UniqueHandle primary;
    if (!OpenThreadToken(GetCurrentThread(), kThreadTokenAccess, FALSE, threadToken.put())) {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_TOKEN)
            return primary;
        THROW_WIN32(error, L"Unable to open a thread token", "vexecutil::start", 150);
    }
    UniqueHandle processToken;
    THROW_IF_WIN32_BOOL_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, processToken.put()),
                              L"Unable to open a process token", "vexecutil::start", 156);
    if (RunTime::Access::isAdministrator(processToken.get()) != RunTime::Access::isAdministrator(threadToken.get()))
        THROW_IF_WIN32_BOOL_FALSE(DuplicateTokenEx(threadToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                                   TokenPrimary, primary.put()),
                                  L"Unable to duplicate impersonation token", "vexecutil::start", 160);
    return primary;
}

}  // namespace

bool vexecutil::redirected() const
{
    return stdoutPipe || stdinPipe || stderrPipe || inheritStdHandles || !stdinFile.empty() || !stdoutFile.empty() ||
           !stderrFile.empty();
}

DWORD vexecutil::creationFlags() const
{
    DWORD flags = GetPriorityClass(GetCurrentProcess());
    if (noWindow)
        flags |= CREATE_NO_WINDOW;
    if (suspended)
        flags |= CREATE_SUSPENDED;
    if (environment)
        flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!redirected())
        flags |= CREATE_NEW_CONSOLE;
    return flags;
}

namespace {

// The child's ends of its pipes: inheritable duplicates, closed here once the child holds its own.
struct ChildPipes {
    std::unique_ptr<Con::Pipe> input;
    std::unique_ptr<Con::Pipe> output;
    std::unique_ptr<Con::Pipe> error;
};

// The files and duplicates opened for the child's standard handles; they live until it started.
struct ChildFiles {
    RunTime::AutoHandle input;
    RunTime::AutoHandle output;
    RunTime::AutoHandle error;
};

void openInheritableFile(RunTime::AutoHandle& target, const std::wstring& file, bool write)
{
    RunTime::AutoHandle opened;
    if (write)
        RunTime::File::openForWrite(opened, file);
    else
        RunTime::File::openForRead(opened, file);
    RunTime::AutoHandle::duplicateHandle(target, opened.get(), true);
}

// One standard handle of the child: its pipe end, else the named file, else the parent's own.
HANDLE standardHandle(const std::unique_ptr<Con::Pipe>& pipe, const std::wstring& file, RunTime::AutoHandle& holder,
                      bool write, DWORD parentHandle)
{
    if (pipe)
        return pipe->handle();
    if (file.empty())
        return GetStdHandle(parentHandle);
    openInheritableFile(holder, file, write);
    return holder.get();
}

ChildPipes makeChildPipes(vexecutil& starter)
{
    ChildPipes child;
    if (starter.stdoutPipe) {
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(starter.stdoutEnd, client, false, starter.overlappedPipes);
        child.output = client->clone();
    }
    if (starter.stdinPipe) {
        std::unique_ptr<Con::Pipe> server;
        Con::createPipe(server, starter.stdinEnd, false, starter.overlappedPipes);
        child.input = server->clone();
        server->close(true);
    }
    if (starter.stderrPipe) {
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(starter.stderrEnd, client, false, starter.overlappedPipes);
        child.error = client->clone();
    }
    return child;
}

void fillStandardHandles(const vexecutil& starter, const ChildPipes& pipes, ChildFiles& files, STARTUPINFOW& startup)
{
    if (!starter.redirected()) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        return;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = standardHandle(pipes.input, starter.stdinFile, files.input, false, STD_INPUT_HANDLE);
    startup.hStdOutput = standardHandle(pipes.output, starter.stdoutFile, files.output, true, STD_OUTPUT_HANDLE);
    if (!pipes.error && starter.stderrToStdout) {
        RunTime::AutoHandle::duplicateHandle(files.error, startup.hStdOutput, true);
        startup.hStdError = files.error.get();
    } else {
        startup.hStdError = standardHandle(pipes.error, starter.stderrFile, files.error, true, STD_ERROR_HANDLE);
    }
}

}  // namespace

void vexecutil::start()
{
    ChildPipes pipes = makeChildPipes(*this);
    ChildFiles files;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    fillStandardHandles(*this, pipes, files, startup);
    std::wstring desktop = kDefaultDesktop;
    if (!inheritDesktop)
        startup.lpDesktop = desktop.data();
    launch(startup);
    // The parent keeps only its own ends; the child's input end must not keep the pipe open.
    if (pipes.input)
        pipes.input->close(true);
}

void vexecutil::launch(STARTUPINFOW& startup)
{
    std::wstring commandLine = path.empty() ? arguments : L"\"" + path + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    {
        CurrentDirectoryRestorer directory(workingDirectory);
        UniqueHandle threadToken;
        UniqueHandle token = primaryTokenForChild(threadToken);
        OpenTracingDriver::InjectCurrentSpan();
        const DWORD flags = creationFlags();
        const BOOL redirect = redirected();
        if (token) {
            {
                ImpersonationPause asProcess(threadToken.get());
                RunTime::WinStation::grantTokenGroupAccess(token.get(), L"winsta0", L"default");
            }
            if (!CreateProcessAsUserW(token.get(), nullptr, commandLine.data(), nullptr, nullptr, redirect, flags,
                                      environment, nullptr, &startup, &process))
                THROW_LAST_ERROR(
                    L"CreateProcessAsUser '" + RunTime::clipForLog(maskCommandLinePasswords(commandLine)) + L"'",
                    "vexecutil::start", 183);
        } else if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, redirect, flags, environment, nullptr,
                                   &startup, &process)) {
            THROW_LAST_ERROR(L"CreateProcess '" + RunTime::clipForLog(maskCommandLinePasswords(commandLine)) + L"'",
                             "vexecutil::start", 198);
        }
    }
    processHandle.reset(process.hProcess);
    threadHandle.reset(process.hThread);
    processId = process.dwProcessId;
    threadId = process.dwThreadId;
}

bool vexecutil::waitForExit(DWORD milliseconds)
{
    const DWORD result = VSyncObject::waitForSingleObject(processHandle.get(), milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

DWORD vexecutil::exitCode()
{
    DWORD code = 0;
    THROW_IF_WIN32_BOOL_FALSE(GetExitCodeProcess(processHandle.get(), &code), L"GetExitCodeProcess",
                              "vexecutil::exitCode", 237);
    return code;
}
