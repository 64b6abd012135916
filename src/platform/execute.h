// Starting a program or script with its standard output and error captured into memory: the
// command line for the file (with the interpreter a script needs), the two asynchronous output
// pipes, and the child's exit code.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <windows.h>

#include "core/unique_resource.h"
#include "platform/file_ops.h"

namespace RunTime {

// One OVERLAPPED with its own manual-reset event, created signalled; serves the connection of a
// pipe and every read from it.
class Overlapped {
public:
    Overlapped();
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    OVERLAPPED* get() { return &overlapped_; }
    HANDLE event() const { return event_.get(); }

private:
    UniqueHandle event_;
    OVERLAPPED overlapped_;
};

// A named pipe whose overlapped server end (server) reads what the client end (client) writes.
// On failure both are empty and nothing is left open.
void createAsyncPipe(UniqueHandle& server, UniqueHandle& client, LPSECURITY_ATTRIBUTES securityAttributes,
                     DWORD bufferSize, Overlapped& overlapped);
// Reads both pipes until both have ended (true), or the event fires or the time runs out (false).
// Bytes beyond limit (both texts together) are read and dropped, so the child never blocks.
bool asyncReadTaskOutput(std::string& stdoutText, std::string& stderrText, HANDLE stdoutPipe,
                         Overlapped& stdoutOverlapped, HANDLE stderrPipe, Overlapped& stderrOverlapped, HANDLE event,
                         DWORD milliseconds, uint64_t limit);
// How many names a pipe creation tries before it gives up; a name in use is rare, so a handful
// survives it, and a failure for another reason does not keep the caller for long.
constexpr int kPipeNameAttempts = 64;

class Execute {
public:
    static constexpr uint64_t kDefaultOutputLimit = 0x1000000;

    Execute();
    ~Execute();
    Execute(const Execute&) = delete;
    Execute& operator=(const Execute&) = delete;

    void start(std::wstring& commandLine, HANDLE token, const std::wstring& path, const std::wstring& arguments,
               bool inheritHandles, DWORD creationFlags, const std::wstring& environment, const std::wstring& directory,
               bool asIs, bool allowPhp, bool defaultDesktop);
    void start(std::wstring& commandLine, const std::wstring& path, const std::wstring& arguments, bool asIs,
               bool allowPhp, bool defaultDesktop);
    void start(std::wstring& commandLine, const std::wstring& path, const std::wstring& arguments, bool allowPhp);
    void start(std::wstring& commandLine, const std::wstring& path, const std::wstring& arguments, bool inheritHandles,
               DWORD creationFlags, const std::wstring& environment, const std::wstring& directory, bool asIs,
               bool allowPhp, bool defaultDesktop);

    bool readOutput(std::string& stdoutText, std::string& stderrText, HANDLE waitHandle, DWORD milliseconds);
    bool waitForExit(DWORD milliseconds);
    DWORD exitCode();

    HANDLE processHandle() const { return processHandle_.get(); }
    DWORD processId() const { return processId_; }

    // The command line for a program or script found along the search order.
    static std::wstring commandLine(const std::wstring& name, const std::wstring& arguments,
                                    const std::wstring& environment, bool asIs, bool allowPhp);
    static std::wstring commandLineForFile(const std::wstring& file, const std::wstring& arguments, bool asIs,
                                           bool allowPhp);
    static std::wstring phpCommand(const std::wstring& file, const std::wstring& arguments);
    static std::wstring perlCommand(const std::wstring& file, const std::wstring& arguments);
    static std::wstring pythonCommand(const std::wstring& file, const std::wstring& arguments);

    static bool findInDirectory(const std::wstring& directory, const std::wstring& name, std::wstring& foundDirectory,
                                UniqueFind& search, WIN32_FIND_DATAW& data);
    static std::list<std::wstring> pathDirectories(const std::wstring& environment);
    static bool isPhpContent(const std::wstring& file);
    static bool interpreterLine(const std::wstring& file, std::wstring& text);
    static bool isScriptHostExtension(const std::wstring& extension);

private:
    AutoHandle stdin_;
    AutoHandle stdout_;
    Overlapped stdoutOverlapped_;
    AutoHandle stderr_;
    Overlapped stderrOverlapped_;
    AutoHandle processHandle_;
    AutoHandle threadHandle_;
    DWORD processId_ = 0;
    bool inheritStdin_ = false;
    bool stdoutToParent_ = false;
    bool stderrToParent_ = false;
    bool noWindow_ = true;
    uint64_t outputLimit_ = kDefaultOutputLimit;
};

}  // namespace RunTime
