// Processes: CreateProcessW over posix_spawn (never a shell), process handles that a wait can
// watch, exit codes, termination, the image path of any process and the binary type of a file.
//
// A child is reaped by a watcher thread of its own as soon as it ends, whether anybody waits for it
// or not. Processes opened by id (OpenProcess) are watched through a pidfd.
#include "processes.h"
#include "files.h"
#include "unique_fd.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace winapi {

namespace {

constexpr DWORD kSignalExitBase = 128;

// Straight system calls: the C library's declarations of these lack C linkage in some versions.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int signalPidfd(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

class ProcessObject : public Object, public Waitable {
public:
    // A child of this process: reaped by its watcher.
    explicit ProcessObject(pid_t pid) : pid_(pid), child_(true) {}
    // Any other process, watched through its pidfd.
    ProcessObject(pid_t pid, UniqueFd pidfd) : pid_(pid), child_(false), pidfd_(std::move(pidfd)) {}

    pid_t pid() const { return pid_; }

    // Starts the watcher of a child; it holds the object until the child has been reaped.
    static void watch(const std::shared_ptr<ProcessObject>& process)
    {
        std::thread([process] { process->reap(); }).detach();
    }

    bool signaled() override
    {
        if (!ended_ && !child_ && pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            if (poll(&p, 1, 0) > 0)
                ended_ = true;
        }
        return ended_;
    }

    // A process that is not our child ends unannounced.
    DWORD pollInterval() const override { return child_ ? INFINITE : 20; }

    DWORD exitCode()
    {
        std::lock_guard<std::mutex> guard(waitLock());
        return signaled() ? exitCode_ : STILL_ACTIVE;
    }

    BOOL terminate(DWORD code)
    {
        std::lock_guard<std::mutex> guard(waitLock());
        if (signaled())
            return fail(ERROR_ACCESS_DENIED, FALSE);  // as Windows answers for a process that has ended
        if (child_) {
            // Not reaped yet (the watcher reaps under this lock), so the id is still this child's.
            killedWith_ = code;
            killed_ = true;
            kill(pid_, SIGKILL);
            return TRUE;
        }
        if (signalPidfd(pidfd_.get(), SIGKILL) != 0)
            return failWithErrno();
        exitCode_ = code;
        return TRUE;
    }

private:
    void reap()
    {
        siginfo_t info{};
        int rc;
        do {
            rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        {
            std::lock_guard<std::mutex> guard(waitLock());
            if (rc != 0)
                exitCode_ = 0;
            else if (info.si_code == CLD_EXITED)
                exitCode_ = static_cast<DWORD>(info.si_status);
            else if (killed_ && info.si_status == SIGKILL)
                exitCode_ = killedWith_;
            else
                exitCode_ = kSignalExitBase + static_cast<DWORD>(info.si_status);
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            ended_ = true;
        }
        notifyWaiters();
    }

    const pid_t pid_;
    const bool child_;
    UniqueFd pidfd_;
    // Guarded by waitLock().
    bool ended_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    bool killed_ = false;
    DWORD killedWith_ = 0;
};

// The process id behind a handle; the pseudo handle is this process.
bool processIdOf(HANDLE handle, pid_t* pid, std::shared_ptr<ProcessObject>* object = nullptr)
{
    if (handle == currentProcessPseudoHandle()) {
        *pid = getpid();
        return true;
    }
    auto process = lookup<ProcessObject>(handle);
    if (!process)
        return false;
    *pid = process->pid();
    if (object)
        *object = process;
    return true;
}

std::string utf8(const std::wstring& text) { return toUtf8(text); }

// The entries of an environment block (name=value, each ended by a NUL, the block by one more).
template <typename Char>
std::vector<std::string> environmentEntries(const Char* block)
{
    std::vector<std::string> entries;
    for (const Char* entry = block; *entry;) {
        size_t length = 0;
        while (entry[length])
            ++length;
        std::basic_string<Char> text(entry, length);
        // Entries of the per-drive current directories ("=C:=C:\x") mean nothing to a Linux child.
        if (text[0] != '=') {
            if constexpr (sizeof(Char) == 1)
                entries.push_back(std::string(text.begin(), text.end()));
            else
                entries.push_back(utf8(std::wstring(text.begin(), text.end())));
        }
        entry += length + 1;
    }
    return entries;
}

// The program file: the name as given, then with ".exe" when its last component has no extension.
bool findProgram(const std::wstring& name, std::string* path, DWORD* error)
{
    std::string linux = toLinuxPath(name);
    struct stat st;
    if (stat(linux.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        *path = linux;
        return true;
    }
    const size_t slash = name.find_last_of(L"\\/");
    const std::wstring last = slash == std::wstring::npos ? name : name.substr(slash + 1);
    if (last.find(L'.') == std::wstring::npos) {
        std::string withExe = toLinuxPath(name + L".exe");
        if (stat(withExe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            *path = withExe;
            return true;
        }
    }
    *error = missingPathError(linux);
    return false;
}

DWORD spawnError(int err)
{
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_INVALID_PARAMETER;
    default: return errnoToWin32(err);
    }
}

// Owners of the spawn attributes, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The descriptor a standard handle gives the child, or -1 for the null device.
int childDescriptor(HANDLE handle, bool inherit)
{
    if (!inherit || !handle || handle == INVALID_HANDLE_VALUE || !handleInheritable(handle))
        return -1;
    auto stream = std::dynamic_pointer_cast<Stream>(lookupHandle(handle));
    return stream ? stream->childDescriptor() : -1;
}

// What the child runs, as posix_spawn takes it: argv and envp point into the strings beside them.
struct ChildCommand {
    std::string path;
    std::vector<std::string> argStrings;
    std::vector<char*> argv;
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** environment = environ;

    ChildCommand() = default;
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;
};

// The program file, the arguments and the environment of the child; false with the last error set.
bool makeChildCommand(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags, LPVOID environmentBlock,
                      ChildCommand& command)
{
    std::vector<std::wstring> args = splitCommandLine(commandLine && *commandLine ? commandLine : L"");
    if (!commandLine || !*commandLine)
        args = {applicationName};
    const std::wstring program = applicationName ? std::wstring(applicationName) : args[0];
    if (program.empty())
        return fail(ERROR_FILE_NOT_FOUND, false);
    DWORD error = ERROR_SUCCESS;
    if (!findProgram(program, &command.path, &error))
        return fail(error, false);

    for (const auto& arg : args)
        command.argStrings.push_back(utf8(arg));
    for (auto& arg : command.argStrings)
        command.argv.push_back(arg.data());
    command.argv.push_back(nullptr);

    if (environmentBlock) {
        command.envStrings = (creationFlags & CREATE_UNICODE_ENVIRONMENT)
                                 ? environmentEntries(static_cast<const wchar_t*>(environmentBlock))
                                 : environmentEntries(static_cast<const char*>(environmentBlock));
        for (auto& entry : command.envStrings)
            command.envp.push_back(entry.data());
        command.envp.push_back(nullptr);
        command.environment = command.envp.data();
    }
    return true;
}

// The child's directory, standard descriptors and signals; false with the last error set.
bool fillSpawnSetup(LPCWSTR currentDirectory, const STARTUPINFOW& startup, bool inheritHandles, SpawnSetup& setup)
{
    if (currentDirectory && *currentDirectory) {
        const std::string directory = toLinuxPath(currentDirectory);
        struct stat st;
        if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(ERROR_DIRECTORY, false);
        // The parent's own directory stays as it is.
        posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    }
    if (startup.dwFlags & STARTF_USESTDHANDLES) {
        const HANDLE handles[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
        int sources[3];
        int spare = 3;
        for (int slot = 0; slot < 3; ++slot) {
            sources[slot] = childDescriptor(handles[slot], inheritHandles);
            spare = std::max(spare, sources[slot] + 1);
        }
        // Each source goes to a spare descriptor first, so that no slot overwrites a later source.
        for (int slot = 0; slot < 3; ++slot)
            if (sources[slot] >= 0)
                posix_spawn_file_actions_adddup2(&setup.actions, sources[slot], spare + slot);
        for (int slot = 0; slot < 3; ++slot) {
            if (sources[slot] >= 0)
                posix_spawn_file_actions_adddup2(&setup.actions, spare + slot, slot);
            else
                posix_spawn_file_actions_addopen(&setup.actions, slot, "/dev/null", O_RDWR, 0);
        }
    }
    // Nothing but the standard descriptors reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Signals the parent ignores or blocks are not the child's business.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return true;
}

// Spawns the child, has it watched, and hands out its process and thread handles.
BOOL launchChild(const ChildCommand& command, const SpawnSetup& setup, const SECURITY_ATTRIBUTES* processAttributes,
                 PROCESS_INFORMATION& information)
{
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attributes, command.argv.data(),
                               command.environment);
    if (rc != 0)
        return fail(spawnError(rc), FALSE);
    auto process = std::make_shared<ProcessObject>(pid);
    ProcessObject::watch(process);
    const bool inheritable = processAttributes && processAttributes->bInheritHandle;
    information.hProcess = insertHandle(process, inheritable);
    // The main thread ends with the process: its handle is one more handle to the process.
    information.hThread = insertHandle(process, false);
    information.dwProcessId = static_cast<DWORD>(pid);
    information.dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

bool processIdOfHandle(HANDLE handle, int* pid)
{
    pid_t id = 0;
    if (!processIdOf(handle, &id))
        return false;
    *pid = id;
    return true;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && !lpCommandLine))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    ChildCommand command;
    if (!makeChildCommand(lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment, command))
        return FALSE;
    SpawnSetup setup;
    if (!fillSpawnSetup(lpCurrentDirectory, *lpStartupInfo, bInheritHandles != FALSE, setup))
        return FALSE;
    return launchChild(command, setup, lpProcessAttributes, *lpProcessInformation);
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (!lpExitCode)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (hProcess == currentProcessPseudoHandle()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto process = lookup<ProcessObject>(hProcess);
    if (!process)
        return FALSE;
    *lpExitCode = process->exitCode();
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    if (hProcess == currentProcessPseudoHandle())
        _exit(static_cast<int>(uExitCode));
    auto process = lookup<ProcessObject>(hProcess);
    if (!process)
        return FALSE;
    return process->terminate(uExitCode);
}

DWORD WINAPI GetPriorityClass(HANDLE hProcess)
{
    pid_t pid;
    if (!processIdOf(hProcess, &pid))
        return 0;
    return NORMAL_PRIORITY_CLASS;
}

DWORD WINAPI GetProcessId(HANDLE Process)
{
    pid_t pid;
    if (!processIdOf(Process, &pid))
        return 0;
    return static_cast<DWORD>(pid);
}

HANDLE WINAPI OpenProcess(DWORD /*dwDesiredAccess*/, BOOL bInheritHandle, DWORD dwProcessId)
{
    if (dwProcessId == 0 || dwProcessId > static_cast<DWORD>(INT_MAX))
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    UniqueFd pidfd(openPidfd(static_cast<pid_t>(dwProcessId)));
    if (!pidfd)
        return fail(errno == ESRCH ? ERROR_INVALID_PARAMETER : errnoToWin32(errno), static_cast<HANDLE>(nullptr));
    auto process = std::make_shared<ProcessObject>(static_cast<pid_t>(dwProcessId), std::move(pidfd));
    return insertHandle(process, bInheritHandle != FALSE);
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD /*dwFlags*/, LPWSTR lpExeName, PDWORD lpdwSize)
{
    if (!lpExeName || !lpdwSize)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    pid_t pid;
    if (!processIdOf(hProcess, &pid))
        return FALSE;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n < 0)
        return fail(errno == ENOENT ? ERROR_INVALID_HANDLE : errnoToWin32(errno), FALSE);
    target.resize(static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    const std::wstring path = toWindowsPath(target);
    if (*lpdwSize < path.size() + 1)
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::copy(path.begin(), path.end(), lpExeName);
    lpExeName[path.size()] = L'\0';
    *lpdwSize = static_cast<DWORD>(path.size());
    return TRUE;
}

BOOL WINAPI GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType)
{
    if (!lpApplicationName || !lpBinaryType)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const std::string path = toLinuxPath(lpApplicationName);
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    unsigned char head[64] = {};
    const ssize_t n = pread(fd.get(), head, sizeof head, 0);
    if (n >= 5 && std::memcmp(head,
                              "\x7f"
                              "ELF",
                              4) == 0) {
        *lpBinaryType = head[4] == 2 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
        return TRUE;
    }
    if (n >= 64 && head[0] == 'M' && head[1] == 'Z') {
        uint32_t offset;
        std::memcpy(&offset, head + 0x3C, sizeof offset);
        unsigned char pe[6] = {};
        if (pread(fd.get(), pe, sizeof pe, offset) == sizeof pe && std::memcmp(pe, "PE\0\0", 4) == 0) {
            const unsigned machine = pe[4] | (pe[5] << 8);
            *lpBinaryType = machine == 0x8664 || machine == 0xAA64 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
            return TRUE;
        }
    }
    return fail(ERROR_BAD_EXE_FORMAT, FALSE);
}

}  // extern "C"
