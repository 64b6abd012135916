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
        throwWin32Error(L"Unable to open a thread token", error, THROW_SITE("vexecutil::start", 150));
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

void vexecutil::start()
{
    // The child's ends: inheritable duplicates, closed here once the child holds its own.
    std::unique_ptr<Con::Pipe> childIn;
    std::unique_ptr<Con::Pipe> childOut;
    std::unique_ptr<Con::Pipe> childErr;
    if (stdoutPipe) {
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(stdoutEnd, client, false, overlappedPipes);
        childOut = client->clone();
    }
    if (stdinPipe) {
        std::unique_ptr<Con::Pipe> server;
        Con::createPipe(server, stdinEnd, false, overlappedPipes);
        childIn = server->clone();
        server->close(true);
    }
    if (stderrPipe) {
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(stderrEnd, client, false, overlappedPipes);
        childErr = client->clone();
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    RunTime::AutoHandle inputFile;
    RunTime::AutoHandle outputFile;
    RunTime::AutoHandle errorFile;
    const bool redirect = redirected();
    if (!redirect) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    } else {
        startup.dwFlags = STARTF_USESTDHANDLES;
        auto inheritableFile = [](RunTime::AutoHandle& target, const std::wstring& file, bool write) {
            RunTime::AutoHandle opened;
            if (write)
                RunTime::File::openForWrite(opened, file);
            else
                RunTime::File::openForRead(opened, file);
            RunTime::AutoHandle::duplicateHandle(target, opened.get(), true);
        };
        if (childIn)
            startup.hStdInput = childIn->handle();
        else if (!stdinFile.empty()) {
            inheritableFile(inputFile, stdinFile, false);
            startup.hStdInput = inputFile.get();
        } else
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);

        if (childOut)
            startup.hStdOutput = childOut->handle();
        else if (!stdoutFile.empty()) {
            inheritableFile(outputFile, stdoutFile, true);
            startup.hStdOutput = outputFile.get();
        } else
            startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);

        if (childErr)
            startup.hStdError = childErr->handle();
        else if (stderrToStdout) {
            RunTime::AutoHandle::duplicateHandle(errorFile, startup.hStdOutput, true);
            startup.hStdError = errorFile.get();
        } else if (!stderrFile.empty()) {
            inheritableFile(errorFile, stderrFile, true);
            startup.hStdError = errorFile.get();
        } else
            startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    std::wstring desktop = kDefaultDesktop;
    if (!inheritDesktop)
        startup.lpDesktop = desktop.data();

    std::wstring commandLine = path.empty() ? arguments : L"\"" + path + L"\" " + arguments;

    PROCESS_INFORMATION process{};
    {
        CurrentDirectoryRestorer directory(workingDirectory);
        UniqueHandle threadToken;
        UniqueHandle token = primaryTokenForChild(threadToken);
        OpenTracingDriver::InjectCurrentSpan();
        const DWORD flags = creationFlags();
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
    // The parent keeps only its own ends; the child's input end must not keep the pipe open.
    if (childIn)
        childIn->close(true);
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
