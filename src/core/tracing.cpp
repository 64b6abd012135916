/*
 * Supplies operations with tracing spans, loading the provider library only when a first span is
 * asked for. StartSpan finds the process's one driver through the execute context; createSpan then
 * loads the library, looks up its exports and makes the tracer, under the driver's lock. A failure
 * on that path clears the shared enabled flag, which was first set from the registry when the
 * driver was constructed, and the caller gets a span that does nothing.
 */
#include "core/tracing.h"

#include <cwctype>

#include "core/execute_context.h"
#include "core/format.h"
#include "core/path.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/win32_error.h"

namespace {

const wchar_t* const kProviderFileName = L"opentracingprovider.dll";
const char* const kGetTracerExport = "OpenTracingProviderGetTracer";
const char* const kGetSpanContextExport = "OpenTracingProviderGetSpanContext";
const char* const kInjectCurrentSpanExport = "OpenTracingProviderInjectCurrentSpan";

// Programs of the product that never trace, by lower-case file name.
const wchar_t* const kUntracedPrograms[] = {
    L"torvelrepairmodule.dll",
    L"torvelurlprotection.dll",
};

// A critical section must not be moved or copied once initialised. On the heap it keeps one
// address, and the driver holds just the pointer until its destructor deletes it.
CRITICAL_SECTION* newLock()
{
    auto* lock = new CRITICAL_SECTION;
    InitializeCriticalSection(lock);
    return lock;
}

// The by-value copy is lowered in place and compared exactly, so a table entry with a capital
// letter would never match.
bool isUntracedProgram(std::wstring fileName)
{
    for (auto& c : fileName)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    for (const wchar_t* name : kUntracedPrograms)
        if (fileName == name)
            return true;
    return false;
}

std::wstring providerPath() { return VFileName::combine(VFileName::directory(moduleName(nullptr)), kProviderFileName); }

template <typename Fn>
Fn providerExport(HMODULE library, const char* name)
{
    return reinterpret_cast<Fn>(VModule::getProcAddress(library, name));
}

}  // namespace

namespace RunTime {

// The message is formatted only on failure, after the last error has been read, so building it
// cannot change the code reported.
LibraryPtr::LibraryPtr(const std::wstring& path)
    : module_(THROW_LAST_ERROR_IF_NULL(LoadLibraryW(VFileName::normalize(path).c_str()),
                                       formatString(L"Unable to load library (%s)", path),
                                       "RunTime::LibraryPtr::LibraryPtr", 1560))
{
}

}  // namespace RunTime

FARPROC VModule::getProcAddress(HMODULE module, const char* name)
{
    return THROW_LAST_ERROR_IF_NULL(GetProcAddress(module, name), formatString(L"GetProcAddress(%S)", name),
                                    "VModule::getProcAddress", 47);
}

bool isTracingEnabled()
{
    try {
        // Checked before the registry, so these programs stay untraced whatever the switch says.
        if (isUntracedProgram(VFileName::fileName(moduleName(nullptr))))
            return false;
        // The 32-bit view is named outright, so 32-bit and 64-bit processes read the same switch.
        registry config(HKEY_LOCAL_MACHINE, registry::configKey, KEY_READ | KEY_WOW64_32KEY, false);
        return config.getDword(L"opentracing_enabled", 0) != 0;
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
    if (lock) {
        DeleteCriticalSection(lock);
        delete lock;
    }
}

std::unique_ptr<OpenTracingDriver::ISpanContextProvider> OpenTracingDriver::StartSpan(const std::string& name, int line,
                                                                                      const std::string& label)
{
    try {
        // Inside the try because reaching the context may throw too; disable() goes through it
        // again, hence its own try.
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
    const HeldSection hold = enterCriticalSection(*lock);
    // The first span pays for the load, and later ones reuse the library and addresses. A failed
    // load or missing export throws, and StartSpan then switches tracing off.
    if (!library) {
        library = new RunTime::LibraryPtr(providerPath());
        getTracer = providerExport<GetTracerFn>(library->get(), kGetTracerExport);
        getSpanContext = providerExport<GetSpanContextFn>(library->get(), kGetSpanContextExport);
        injectCurrentSpan = providerExport<InjectCurrentSpanFn>(library->get(), kInjectCurrentSpanExport);
    }
    if (!tracer)
        tracer = getTracer();
    // The provider receives the address of the tracer field, not the tracer itself.
    std::unique_ptr<ISpanContextProvider> span(getSpanContext(&tracer, name, line, label));
    // A provider that answers with no span would leave the operation nothing to call.
    if (!span)
        throw vexception(L"The tracing provider made no span", THROW_SITE("OpenTracingDriver::createSpan", 155));
    return span;
}

void OpenTracingDriver::disable() { ExecuteContext::instance()->tracing->enabled = false; }

void OpenTracingDriver::InjectCurrentSpan()
{
    try {
        OpenTracingDriver* driver = ExecuteContext::instance()->tracing;
        if (!driver->enabled)
            return;
        const HeldSection hold = enterCriticalSection(*driver->lock);
        // Both are null until createSpan has loaded the provider and made a tracer, so a process
        // that has traced nothing does not load it here.
        if (driver->library && driver->tracer)
            driver->injectCurrentSpan(&driver->tracer);
    } catch (...) {
        // Handing on the span is optional: the child starts untraced.
    }
}
