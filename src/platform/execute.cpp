// One child process with its standard output and error captured into memory.
#include "platform/execute.h"

#include <vector>

#include "core/format.h"
#include "core/log_manager.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/tracing.h"
#include "core/win32_error.h"
#include "platform/command_line.h"

namespace RunTime {

namespace {

// A pipe for one output stream: the parent keeps the read end, the child gets an inheritable
// duplicate of the write end.
void outputPipe(AutoHandle& parentEnd, AutoHandle& childEnd, Overlapped& overlapped)
{
    parentEnd.reset();
    UniqueHandle server, client;
    createAsyncPipe(server, client, nullptr, 0, overlapped);
    // Ownership of the read end moves to the caller's handle.
    parentEnd.reset(server.release());
    // The pipe was made without security attributes, so its write end is not inheritable. The
    // child needs the inheritable copy; the original closes when this function returns, because a
    // write end left open here would keep the reader from seeing the end of the stream.
    const AutoHandle temporary(client.release());
    temporary.duplicate(childEnd, true);
}

}  // namespace

Overlapped::Overlapped() : event_(CreateEventW(nullptr, TRUE, TRUE, nullptr)), overlapped_{}
{
    if (!event_)
        THROW_LAST_ERROR(L"Unable to create event", "RunTime::Overlapped::Overlapped", 1606);
    // The structure borrows the event handle, which event_ goes on owning, so this object must
    // outlive the operations started with get().
    overlapped_.hEvent = event_.get();
}

Execute::Execute() = default;

Execute::~Execute() = default;

void Execute::start(std::wstring& commandLineOut, HANDLE token, const std::wstring& path, const std::wstring& arguments,
                    bool inheritHandles, DWORD creationFlags, const std::wstring& environment,
                    const std::wstring& directory, bool asIs, bool allowPhp, bool defaultDesktop)
{
    // With STARTF_USESTDHANDLES the child can use these handles only if inheritHandles is true.
    // The out parameter and the process members are set after a successful creation, so an
    // exception leaves them as they were.
    AutoHandle childInput;
    HANDLE input = nullptr;
    if (inheritStdin_) {
        input = GetStdHandle(STD_INPUT_HANDLE);
    } else {
        stdin_.reset();
        AutoHandle readEnd;
        THROW_IF_WIN32_BOOL_FALSE(CreatePipe(readEnd.put(), stdin_.put(), nullptr, 0), L"Unable to create pipe",
                                  "RunTime::Execute::start", 737);
        // Just the copy of the read end is inheritable. If the child also inherited the write end,
        // it would hold its own input open and never reach the end of it.
        readEnd.duplicate(childInput, true);
        input = childInput.get();
    }
    // These write ends close when start returns or throws. From then on the child's side alone
    // keeps the output pipes open.
    AutoHandle childOutput, childError;
    if (!stdoutToParent_)
        outputPipe(stdout_, childOutput, stdoutOverlapped_);
    if (!stderrToParent_)
        outputPipe(stderr_, childError, stderrOverlapped_);

    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = stdoutToParent_ ? GetStdHandle(STD_OUTPUT_HANDLE) : childOutput.get();
    startup.hStdError = stderrToParent_ ? GetStdHandle(STD_ERROR_HANDLE) : childError.get();
    startup.lpDesktop = defaultDesktop ? desktop : nullptr;

    // The child runs in the priority class of this process. The Unicode flag is required because
    // the environment block is built from wide characters.
    const DWORD flags = creationFlags | (noWindow_ ? CREATE_NO_WINDOW : 0) | GetPriorityClass(GetCurrentProcess()) |
                        CREATE_UNICODE_ENVIRONMENT;
    const std::wstring line = commandLine(path, arguments, environment, asIs, allowPhp);
    OpenTracingDriver::InjectCurrentSpan();

    // CreateProcessW may write into the command line buffer, so it gets a modifiable copy.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    std::vector<wchar_t> block(environment.begin(), environment.end());
    // An environment block ends with an empty entry: "A=1", NUL, "B=2" gets two more NULs. An
    // empty environment becomes a null pointer instead, and the child takes over the one of this
    // process.
    block.insert(block.end(), 2, L'\0');
    LPVOID environmentBlock = environment.empty() ? nullptr : block.data();
    LPCWSTR workingDirectory = directory.empty() ? nullptr : directory.c_str();
    PROCESS_INFORMATION started{};
    const BOOL created = token ? CreateProcessAsUserW(token, nullptr, writable.data(), nullptr, nullptr, inheritHandles,
                                                      flags, environmentBlock, workingDirectory, &startup, &started)
                               : CreateProcessW(nullptr, writable.data(), nullptr, nullptr, inheritHandles, flags,
                                                environmentBlock, workingDirectory, &startup, &started);
    // Read before the logging below, whose own system calls could replace the error code.
    const DWORD error = GetLastError();
    const std::wstring maskedLine = RunTime::clipForLog(maskCommandLinePasswords(line));
    log(LogManager::Info, L"path: %s, args: %s, cmdLine %s", RunTime::clipForLog(path),
        RunTime::clipForLog(maskArgumentPasswords(arguments)), maskedLine);
    if (!created)
        THROW_WIN32(error, formatString(L"Unable to start (%s)", maskedLine), "RunTime::Execute::start", 704);
    processHandle_.reset(started.hProcess);
    threadHandle_.reset(started.hThread);
    processId_ = started.dwProcessId;
    // The child has its own end now: closing ours gives a child that reads its input an end of
    // file at once instead of a wait as long as this object lives.
    stdin_.reset();
    commandLineOut = line;
}

void Execute::start(std::wstring& commandLineOut, const std::wstring& path, const std::wstring& arguments, bool asIs,
                    bool allowPhp, bool defaultDesktop)
{
    // No token, inherited handles, and the environment and directory of this process. The empty
    // environment also means that commandLine searches no PATH directories.
    start(commandLineOut, nullptr, path, arguments, true, 0, std::wstring(), std::wstring(), asIs, allowPhp,
          defaultDesktop);
}

void Execute::start(std::wstring& commandLineOut, const std::wstring& path, const std::wstring& arguments,
                    bool allowPhp)
{
    start(commandLineOut, path, arguments, false, allowPhp, false);
}

void Execute::start(std::wstring& commandLineOut, const std::wstring& path, const std::wstring& arguments,
                    bool inheritHandles, DWORD creationFlags, const std::wstring& environment,
                    const std::wstring& directory, bool asIs, bool allowPhp, bool defaultDesktop)
{
    start(commandLineOut, nullptr, path, arguments, inheritHandles, creationFlags, environment, directory, asIs,
          allowPhp, defaultDesktop);
}

bool Execute::readOutput(std::string& stdoutText, std::string& stderrText, HANDLE waitHandle, DWORD milliseconds)
{
    // Each pipe goes with the Overlapped it was connected with in outputPipe; the pairs must not
    // be crossed.
    return asyncReadTaskOutput(stdoutText, stderrText, stdout_.get(), stdoutOverlapped_, stderr_.get(),
                               stderrOverlapped_, waitHandle, milliseconds, outputLimit_);
}

bool Execute::waitForExit(DWORD milliseconds)
{
    // A timeout gives false and leaves the child running, so the caller can wait again.
    const DWORD result = VSyncObject::waitForSingleObject(processHandle_.get(), milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

DWORD Execute::exitCode()
{
    // A running process would report STILL_ACTIVE (259) as its code, hence the unlimited wait.
    // Drain the output with readOutput first: a child blocked on a full pipe does not exit.
    waitForExit(INFINITE);
    DWORD code = 0;
    THROW_IF_WIN32_BOOL_FALSE(GetExitCodeProcess(processHandle_.get(), &code), L"Unable to get process exit code",
                              "RunTime::Execute::exitCode", 831);
    return code;
}

}  // namespace RunTime
