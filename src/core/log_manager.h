// The one way messages leave the library: formatted once, then handed to the "debug" log file,
// the event log, the console and the listeners of the process, as the message's level and the
// switches say.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include "core/exception.h"
#include "core/format.h"
#include "core/unique_resource.h"

class LogFile;

using LogLevel = int;

class LogManager {
public:
    static constexpr LogLevel Info = 0;
    static constexpr LogLevel Warning = 1;
    static constexpr LogLevel Result = 2;
    static constexpr LogLevel Error = 3;
    static constexpr LogLevel Unexpected = 4;
    static constexpr LogLevel Crash = 5;

    // The module's manager; its first call gives a process without switches their defaults. It
    // ends where a static made by that call is destroyed; from then on, in the destructors of
    // statics made before it, every message and sink call does nothing.
    static LogManager& instance();
    // Whether the manager has ended.
    static bool ended() noexcept;
    // Console on from Result up; event log on from Error up and below it as the Debug switch says.
    static void setDefaultOutputs();

    // Never fails its caller: a format that does not fit its arguments, or a failing listener,
    // drops the message (or the rest of its listeners) silently.
    template <typename... Args>
    void write(LogLevel level, const wchar_t* format, const Args&... args) noexcept
    {
        try {
            dispatch(level, formatString(format, args...), nullptr);
        } catch (...) {
        }
    }
    // The exception's full text to the sinks, the exception itself to the listeners.
    void write(LogLevel level, const vexception& error) noexcept;

    // The sinks; each swallows its own failures. The file sink answers false when the line was
    // refused for a link on the way to its file; the caller sends it elsewhere.
    bool writeToFile(LogLevel level, const std::wstring& text);
    void writeToConsole(LogLevel level, const std::wstring& text);
    bool writeToEventLog(LogLevel level, const std::wstring& text);

    // Closes the "debug" channel's file, key and mutex, kept between messages; the next message
    // takes them again. For whoever must move or remove the log folder while the process runs.
    void closeFile() noexcept;

    // The registered event source, registering it first when needed; null when it cannot be had.
    HANDLE getEventLog();
    // The executable's file name with its extension.
    const std::wstring& eventSourceName();

private:
    LogManager();
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void dispatch(LogLevel level, const std::wstring& text, const vexception* error);
    // Closes the file and turns every later call into nothing.
    void end() noexcept;

    UniqueEventSource eventSource_;
    std::wstring sourceName_;
    // The "debug" channel, kept between messages with its Config key, mutex and open file; it
    // reads its switch and folder again for every message. One thread at a time uses it.
    std::mutex debugFileLock_;
    std::unique_ptr<LogFile> debugFile_;
    // The line with its level, kept for its capacity.
    std::wstring debugLine_;
};

// The registry's Debug switch, re-read on the 1st, 17th, 33rd... call and held in between.
bool isDebugLogging();
// "Info" to "Crash", "Unknown level" for any other value.
const char* logLevelName(LogLevel level);

template <typename... Args>
void log(LogLevel level, const wchar_t* format, const Args&... args) noexcept
{
    try {
        LogManager::instance().write(level, format, args...);
    } catch (...) {
    }
}
// The text as it stands, never read as a format.
void log(LogLevel level, const wchar_t* text) noexcept;
