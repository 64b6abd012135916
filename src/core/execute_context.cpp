#include "core/execute_context.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/tracing.h"

#define EXECUTE_CONTEXT_SYMBOL m_ExecuteContext_4D93FADE_7B9E_4286_AE07_54AF471F7E22
#define STRINGIFY_NAME(name) #name
#define SYMBOL_TEXT(name) STRINGIFY_NAME(name)

// This module's pointer to the context, exported for the other modules of the process.
extern "C" {
#ifdef _WIN32
__declspec(dllexport) ExecuteContext* EXECUTE_CONTEXT_SYMBOL = nullptr;
#define moduleContextSlot EXECUTE_CONTEXT_SYMBOL
#else
// An ELF module's reference to its own exported data may be bound to another module's
// definition; the module reads and writes its own slot through a name that stays local.
__attribute__((visibility("hidden"))) ExecuteContext* moduleContextSlot = nullptr;
extern ExecuteContext* EXECUTE_CONTEXT_SYMBOL __attribute__((alias("moduleContextSlot"), visibility("default")));
#endif
}

namespace {

// Room for 256 module handles before the list has to grow.
constexpr DWORD kInitialModuleListBytes = 256 * sizeof(HMODULE);

// Guards this module's slot while the context is established or released, so that two threads
// of one module never publish two contexts.
std::mutex slotLock;

ExecuteContext* readSlot(ExecuteContext*& slot) { return std::atomic_ref(slot).load(std::memory_order_acquire); }

void writeSlot(ExecuteContext* context)
{
    std::atomic_ref(moduleContextSlot).store(context, std::memory_order_release);
}

// The modules of the process in load order; empty when they cannot be listed, or when the list
// keeps growing while it is read.
std::vector<HMODULE> processModules()
{
    std::vector<HMODULE> modules(kInitialModuleListBytes / sizeof(HMODULE));
    DWORD needed = 0;
    K32EnumProcessModules(GetCurrentProcess(), modules.data(), kInitialModuleListBytes, &needed);
    if (needed > kInitialModuleListBytes) {
        const DWORD given = needed;
        modules.resize(given / sizeof(HMODULE));
        K32EnumProcessModules(GetCurrentProcess(), modules.data(), given, &needed);
        if (needed > given)
            return {};
    }
    modules.resize(needed / sizeof(HMODULE));
    return modules;
}

// The context another loaded module already holds, or null.
ExecuteContext* findLoadedContext()
{
    try {
        for (HMODULE module : processModules()) {
            auto slot = reinterpret_cast<ExecuteContext**>(GetProcAddress(module, SYMBOL_TEXT(EXECUTE_CONTEXT_SYMBOL)));
            if (!slot)
                continue;
            if (ExecuteContext* context = readSlot(*slot))
                return context;
        }
    } catch (...) {
        // A failed search only means this module creates its own context.
    }
    return nullptr;
}

ExecuteContext* createContext()
{
    std::unique_ptr<ExecuteContext> context(new ExecuteContext{});
    context->refCount = 1;
    context->tracing = new OpenTracingDriver;
    return context.release();
}

void destroyContext(ExecuteContext* context)
{
    ::operator delete(context->reserved);
    // The list's nodes go with the settings; the listeners belong to their modules.
    delete context->ExecuteContextData::logSettings;
    delete context->tracing;
    delete context;
}

}  // namespace

ExecuteContext* ExecuteContext::instance()
{
    if (ExecuteContext* context = readSlot(moduleContextSlot))
        return context;

    std::lock_guard<std::mutex> guard(slotLock);
    if (ExecuteContext* context = readSlot(moduleContextSlot))
        return context;
    ExecuteContext* context = findLoadedContext();
    if (context)
        ++context->refCount;
    std::atexit(&ExecuteContext::release);
    if (!context)
        context = createContext();
    writeSlot(context);
    return context;
}

LogSettings* ExecuteContext::logSettings(ExecuteContext* context)
{
    LogSettings*& settings = context->ExecuteContextData::logSettings;
    if (!settings)
        settings = new LogSettings{};
    return settings;
}

void ExecuteContext::release()
{
    std::lock_guard<std::mutex> guard(slotLock);
    ExecuteContext* context = readSlot(moduleContextSlot);
    if (!context)
        return;
    writeSlot(nullptr);
    if (--context->refCount == 0)
        destroyContext(context);
}
