// The one object per process that every module containing this library shares: logging
// switches, log listeners and the tracing driver. Each module publishes its pointer to it under
// the exported data symbol m_ExecuteContext_4D93FADE_7B9E_4286_AE07_54AF471F7E22, through which
// the next module finds and adopts it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

class OpenTracingDriver;
class vexception;

// Receives log messages on behalf of another module; the library never owns or deletes it.
class ILogListener {
public:
    virtual ~ILogListener() = default;
    virtual void onException(int level, const vexception& error) = 0;
    virtual void onMessage(int level, const std::wstring& text) = 0;
};

constexpr int kLogLevelCount = 6;

// Shared between modules: the order and widths of the fields are a contract.
struct LogSettings {
    bool console[kLogLevelCount];
    bool eventLog[kLogLevelCount];
    std::list<ILogListener*> listeners;
    bool consoleStarted;
};

// Shared between modules: the order and widths of the fields are a contract.
struct ExecuteContextData {
    OpenTracingDriver* tracing;
    // Never set here; another module may have, and it is freed with the context.
    void* reserved;
    LogSettings* logSettings;
    int64_t refCount;
};

class ExecuteContext : public ExecuteContextData {
public:
    // The process's context: this module's, another loaded module's (adopted), or a new one.
    static ExecuteContext* instance();
    // The context's log settings, created on first use with every switch off.
    static LogSettings* logSettings(ExecuteContext* context);
    // Drops this module's reference; runs at module exit. The last reference destroys the context.
    static void release();
};
