/*
 * Reports log messages to the Windows event log, writing the registry entries of the source when
 * it is registered. writeToEventLog takes its handle from getEventLog, which keeps it in
 * eventSource_ and goes through registerEventSource when there is none. A failed report drops the
 * handle, so a later message registers anew. Failures to register or report reach the caller of
 * writeToEventLog as false, not as an exception.
 */
#include "core/event_log.h"

#include "core/log_manager.h"
#include "core/path.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/win32_error.h"

namespace {

// Serialises the registration of every source by every process of the product.
constexpr const wchar_t* kRegistrationMutex = L"Global\\{F485C63C-FF60-4c1a-A4BF-A3958C9F3D32}";

// A level without a case of its own is reported as an error.
WORD eventTypeOf(LogLevel level)
{
    switch (level) {
    case LogManager::Info: return EVENTLOG_INFORMATION_TYPE;
    case LogManager::Warning: return EVENTLOG_WARNING_TYPE;
    case LogManager::Result: return EVENTLOG_SUCCESS;
    default: return EVENTLOG_ERROR_TYPE;
    }
}

}  // namespace

void createEventLogKey(const std::wstring& logName)
{
    const std::wstring subKey = std::wstring(kEventLogKey) + L"\\" + logName;
    if (registry::keyExists(HKEY_LOCAL_MACHINE, subKey, registry::viewOwn))
        return;
    registry log(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    const DWORD maxSize = 0x800000;
    const DWORD retention = 0;
    log.set(L"MaxSize", maxSize);
    log.set(L"Retention", retention);
}

UniqueEventSource registerEventSource(const std::wstring& sourceName)
{
    UniqueEventSource source;
    DWORD error = ERROR_SUCCESS;
    {
        ExclusiveTask registration;
        registration.Initialize(kRegistrationMutex, INFINITE);
        // This runs under the mutex, so no other registration comes between its existence test and
        // the creation. It also precedes the source's key: were the log's key first made as a
        // parent of that one, the test would find it and skip size and retention.
        createEventLogKey(kEventLogName);
        registry key(HKEY_LOCAL_MACHINE, std::wstring(kEventLogKey) + L"\\" + kEventLogName + L"\\" + sourceName,
                     KEY_SET_VALUE, false);
        const DWORD typesSupported = 7;
        key.set(L"TypesSupported", typesSupported);
        const std::wstring messageFile =
            VFileName::combine(registry::getConfigString(L"PRODUCT_ROOT_D"), L"admin\\bin64\\eventmsg.dll");
        key.set(L"EventMessageFile", messageFile.c_str());
        source.reset(RegisterEventSourceW(nullptr, sourceName.c_str()));
        error = GetLastError();
    }
    // Closing the key and the mutex must not hide why the registration failed.
    SetLastError(error);
    return source;
}

const std::wstring& LogManager::eventSourceName()
{
    if (sourceName_.empty())
        sourceName_ = VFileName::fileName(moduleName(nullptr));
    return sourceName_;
}

HANDLE LogManager::getEventLog()
{
    if (eventSource_)
        return eventSource_.get();
    try {
        eventSource_ = THROW_LAST_ERROR_IF_NULL(registerEventSource(eventSourceName()), L"RegisterEventSource",
                                                "LogManager::getEventLog", 415);
    } catch (...) {
        // The next message tries the registration again.
        return nullptr;
    }
    return eventSource_.get();
}

bool LogManager::writeToEventLog(LogLevel level, const std::wstring& text)
{
    if (ended())
        return false;
    try {
        HANDLE source = getEventLog();
        if (!source)
            return false;
        // The zeroed buffer has one element more than the size passed, so the path stays
        // terminated even when it is cut.
        wchar_t path[MAX_PATH + 1] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        // The count of 2 passed to ReportEventW must match this array.
        LPCWSTR strings[] = {text.c_str(), path};
        if (ReportEventW(source, eventTypeOf(level), 0, 1, nullptr, 2, 0, strings, nullptr))
            return true;
        // This message is not retried here.
        eventSource_.reset();
        return false;
    } catch (...) {
        return false;
    }
}
