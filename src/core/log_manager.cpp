#include "core/log_manager.h"

#include <atomic>

#include "core/execute_context.h"
#include "core/log_file.h"
#include "core/registry.h"

namespace {

const char* const kLevelNames[] = {"Info", "Warning", "Result", "Error", "Unexpected", "Crash"};
const wchar_t* const kWideLevelNames[] = {L"Info", L"Warning", L"Result", L"Error", L"Unexpected", L"Crash"};

// Constant-initialised, so that it reads true in any static's destructor after the end.
constinit std::atomic<bool> g_ended{false};

bool validLevel(LogLevel level) { return level >= 0 && level < kLogLevelCount; }

LogSettings& settings() { return *ExecuteContext::logSettings(ExecuteContext::instance()); }

// Console from Result up; the event log from Error up, and below it while Debug is on.
void setDefaults(LogSettings& switches)
{
    for (LogLevel level = 0; level < kLogLevelCount; ++level) {
        switches.console[level] = level >= LogManager::Result;
        switches.eventLog[level] = level >= LogManager::Error || isDebugLogging();
    }
}

// Writes all the bytes to the handle; false on any failure or short write.
bool writeAll(HANDLE handle, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace

LogManager& LogManager::instance()
{
    // Never destroyed: a static made before it, such as the crash-dump settings that prune at
    // exit, may call it from its destructor and must find an object there, one that has ended.
    static LogManager* const manager = new LogManager;
    static struct Ending {
        ~Ending() { manager->end(); }
    } ending;
    return *manager;
}

bool LogManager::ended() noexcept { return g_ended.load(std::memory_order_acquire); }

void LogManager::end() noexcept
{
    const std::lock_guard<std::mutex> lock(debugFileLock_);
    g_ended.store(true, std::memory_order_release);
    debugFile_.reset();
}

LogManager::LogManager()
{
    ExecuteContext* context = ExecuteContext::instance();
    // A context adopted from another module keeps the switches that module set.
    if (!context->ExecuteContextData::logSettings)
        setDefaults(*ExecuteContext::logSettings(context));
}

LogManager::~LogManager() = default;

void LogManager::setDefaultOutputs() { setDefaults(settings()); }

void LogManager::write(LogLevel level, const vexception& error) noexcept
{
    try {
        dispatch(level, error.toString(), &error);
    } catch (...) {
    }
}

void LogManager::dispatch(LogLevel level, const std::wstring& text, const vexception* error)
{
    // The switch arrays have one entry per level: anything else has nowhere to go. After the end,
    // the listeners may have gone with their modules too.
    if (!validLevel(level) || ended())
        return;
    // A line that its file refused goes to the other sinks whatever their switches say.
    const bool filed = writeToFile(level, text);
    LogSettings& switches = settings();
    if (switches.eventLog[level] || !filed)
        writeToEventLog(level, text);
    if (switches.console[level] || !filed)
        writeToConsole(level, text);
    // A listener that throws ends the fan-out for this message; the caller never sees it.
    for (ILogListener* listener : switches.listeners) {
        if (error)
            listener->onException(level, *error);
        else
            listener->onMessage(level, text);
    }
}

bool LogManager::writeToFile(LogLevel level, const std::wstring& text)
{
    try {
        if (!isDebugLogging() && level < Error)
            return true;
        const std::lock_guard<std::mutex> lock(debugFileLock_);
        if (ended())
            return true;
        if (debugFile_)
            debugFile_->reload();
        else
            debugFile_ = std::make_unique<LogFile>(L"debug", true);
        debugLine_.assign(validLevel(level) ? kWideLevelNames[level] : L"Unknown level").append(L": ").append(text);
        return debugFile_->append(debugLine_);
    } catch (...) {
        // A failing log file only loses the line.
        return true;
    }
}

void LogManager::closeFile() noexcept
{
    const std::lock_guard<std::mutex> lock(debugFileLock_);
    debugFile_.reset();
}

void LogManager::writeToConsole(LogLevel, const std::wstring& text)
{
    if (ended())
        return;
    try {
        LogSettings& switches = settings();
        // Messages are separated, not ended, by line feeds.
        std::string bytes = switches.consoleStarted ? "\n" : "";
        switches.consoleStarted = true;
        bytes += cstr(text, CP_UTF8);
        writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
    } catch (...) {
    }
}

bool isDebugLogging()
{
    static std::atomic<uint32_t> calls{0};
    static std::atomic<DWORD> debug{0};
    if (calls.fetch_add(1, std::memory_order_relaxed) % 16 == 0) {
        try {
            DWORD value = 0;
            if (registry::lookupConfig(L"Debug", value) == ERROR_SUCCESS)
                debug.store(value, std::memory_order_relaxed);
        } catch (...) {
            // A value of another type or size: off for this call, the last value kept.
            return false;
        }
    }
    return debug.load(std::memory_order_relaxed) != 0;
}

const char* logLevelName(LogLevel level) { return validLevel(level) ? kLevelNames[level] : "Unknown level"; }

void log(LogLevel level, const wchar_t* text) noexcept
{
    try {
        LogManager::instance().write(level, L"%s", text);
    } catch (...) {
    }
}
