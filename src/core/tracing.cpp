#include "core/tracing.h"

#include <cwctype>
#include <mutex>

#include "core/execute_context.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/win32_error.h"

#ifndef _WIN32
struct TracingLock {
    std::recursive_mutex mutex;
};
#endif

namespace {

const wchar_t* const kProviderFileName = L"opentracingprovider.dll";
const wchar_t* const kConfigKey = L"SOFTWARE\\Torvel\\KVZ Config\\Config";
const char* const kGetTracerExport = "OpenTracingProviderGetTracer";
const char* const kGetSpanContextExport = "OpenTracingProviderGetSpanContext";
const char* const kInjectCurrentSpanExport = "OpenTracingProviderInjectCurrentSpan";

// Programs of the product that never trace, by lower-case file name.
const wchar_t* const kUntracedPrograms[] = {
    L"torvelrepairmodule.dll",
    L"torvelurlprotection.dll",
};

// ---- lock: a critical section (stand-in on Linux until the substitute has them) ----
#ifdef _WIN32
TracingLock* newLock()
{
    auto* lock = new CRITICAL_SECTION;
    InitializeCriticalSection(lock);
    return lock;
}
void deleteLock(TracingLock* lock)
{
    DeleteCriticalSection(lock);
    delete lock;
}
void enterLock(TracingLock* lock) { EnterCriticalSection(lock); }
void leaveLock(TracingLock* lock) { LeaveCriticalSection(lock); }
#else
TracingLock* newLock() { return new TracingLock; }
void deleteLock(TracingLock* lock) { delete lock; }
void enterLock(TracingLock* lock) { lock->mutex.lock(); }
void leaveLock(TracingLock* lock) { lock->mutex.unlock(); }
#endif

class LockGuard {
public:
    explicit LockGuard(TracingLock* lock) : lock_(lock) { enterLock(lock_); }
    ~LockGuard() { leaveLock(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    TracingLock* lock_;
};

// ---- stand-ins until the core's registry and path helpers are merged ----
// Creates or opens the Config key (32-bit view) and reads a DWORD with its default; throws when the
// key can be neither opened nor created.
DWORD configDword(const wchar_t* name, DWORD defaultValue)
{
#ifdef _WIN32
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        throwWin32Error(std::wstring(L"RegCreateKeyEx subKey=") + kConfigKey, static_cast<DWORD>(status),
                        THROW_SITE("registry::create"));
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return defaultValue;
    return value;
#else
    (void)name;
    return defaultValue;
#endif
}

std::wstring fileNamePart(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring folderPart(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring combinePath(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty() || folder.back() == L'\\')
        return folder + name;
    return folder + L"\\" + name;
}

// ---- the decision and the provider ----

bool isUntracedProgram(std::wstring fileName)
{
    for (auto& c : fileName)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    for (const wchar_t* name : kUntracedPrograms)
        if (fileName == name)
            return true;
    return false;
}

std::wstring providerPath() { return combinePath(folderPart(moduleName(nullptr)), kProviderFileName); }

template <typename Fn>
Fn providerExport(HMODULE library, const char* name)
{
    return reinterpret_cast<Fn>(VModule::getProcAddress(library, name));
}

}  // namespace

namespace RunTime {

LibraryPtr::LibraryPtr(const std::wstring& path) : module_(LoadLibraryW(path.c_str()))
{
    if (!module_) {
        const DWORD error = GetLastError();
        throwWin32Error(formatString(L"Unable to load library (%s)", path), error,
                        THROW_SITE("RunTime::LibraryPtr::LibraryPtr"));
    }
}

LibraryPtr::~LibraryPtr()
{
    if (module_)
        FreeLibrary(module_);
}

}  // namespace RunTime

FARPROC VModule::getProcAddress(HMODULE module, const char* name)
{
    FARPROC address = GetProcAddress(module, name);
    if (!address) {
        const DWORD error = GetLastError();
        throwWin32Error(formatString(L"GetProcAddress(%S)", name), error, THROW_SITE("VModule::getProcAddress"));
    }
    return address;
}

bool isTracingEnabled()
{
    try {
        if (isUntracedProgram(fileNamePart(moduleName(nullptr))))
            return false;
        return configDword(L"opentracing_enabled", 0) != 0;
    } catch (...) {
        return false;
    }
}

OpenTracingDriver::OpenTracingDriver()
    : enabled(isTracingEnabled()),
      tracer(nullptr),
      library(nullptr),
      lock(newLock()),
      getTracer(nullptr),
      getSpanContext(nullptr),
      injectCurrentSpan(nullptr)
{
}

OpenTracingDriver::~OpenTracingDriver()
{
    // The tracer's code lives in the provider: it goes before the library does.
    delete tracer;
    delete library;
    if (lock)
        deleteLock(lock);
}

std::unique_ptr<OpenTracingDriver::ISpanContextProvider> OpenTracingDriver::StartSpan(const std::string& name,
                                                                                        int line,
                                                                                        const std::string& label)
{
    try {
        OpenTracingDriver* driver = ExecuteContext::instance()->tracing;
        if (driver->enabled)
            return driver->createSpan(name, line, label);
    } catch (...) {
        // Tracing must never fail an operation: it stays off for the rest of the process.
        try {
            disable();
        } catch (...) {
        }
    }
    return std::make_unique<OpenTracingSpanContextNone>();
}

std::unique_ptr<OpenTracingDriver::ISpanContextProvider> OpenTracingDriver::createSpan(const std::string& name,
                                                                                         int line,
                                                                                         const std::string& label)
{
    LockGuard guard(lock);
    if (!library) {
        library = new RunTime::LibraryPtr(providerPath());
        getTracer = providerExport<GetTracerFn>(library->get(), kGetTracerExport);
        getSpanContext = providerExport<GetSpanContextFn>(library->get(), kGetSpanContextExport);
        injectCurrentSpan = providerExport<InjectCurrentSpanFn>(library->get(), kInjectCurrentSpanExport);
    }
    if (!tracer)
        tracer = getTracer();
    std::unique_ptr<ISpanContextProvider> span(getSpanContext(&tracer, name, line, label));
    // A provider that answers with no span would leave the operation nothing to call.
    if (!span)
        throw vexception(L"The tracing provider made no span", THROW_SITE("OpenTracingDriver::createSpan"));
    return span;
}

void OpenTracingDriver::disable() { ExecuteContext::instance()->tracing->enabled = false; }

void OpenTracingDriver::InjectCurrentSpan()
{
    try {
        OpenTracingDriver* driver = ExecuteContext::instance()->tracing;
        if (!driver->enabled)
            return;
        LockGuard guard(driver->lock);
        if (driver->library && driver->tracer)
            driver->injectCurrentSpan(&driver->tracer);
    } catch (...) {
        // Handing on the span is optional: the child starts untraced.
    }
}
