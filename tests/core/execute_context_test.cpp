#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/execute_context.h"
#include "core/tracing.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "testlibs/test_modules.h"

// The Linux substitute linked into a test module keeps a locale for the life of the process;
// unloading the module before the process ends leaves that copy behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:__newlocale\n"; }

namespace {

using testmodules::entryPoint;
using testmodules::loadCopy;

const char* const kContextSymbol = "m_ExecuteContext_4D93FADE_7B9E_4286_AE07_54AF471F7E22";

using PeerContextFn = ExecuteContext* (*)();
using PeerLogSettingsFn = LogSettings* (*)();
using PeerReleaseFn = void (*)();

std::string currentTestName()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// True in the parent once the test has run, and passed, in a fresh child process: each test
// starts in a process that holds no context yet.
bool ranInChildProcess()
{
    const std::string name = currentTestName();
    if (testsupport::isChildTest(name))
        return false;
    EXPECT_EQ(0, testsupport::runChildTest(name));
    return true;
}

// The value of a module's exported context pointer; the export must exist.
ExecuteContext* exportedContext(HMODULE module)
{
    auto slot = entryPoint<ExecuteContext**>(module, kContextSymbol);
    EXPECT_NE(nullptr, slot);
    return slot ? *slot : nullptr;
}

// A tracer standing in for the provider's: tells when the context's destruction reached it.
class WitnessTracer : public OpenTracingDriver::ITracer {
public:
    explicit WitnessTracer(bool* destroyed) : destroyed_(destroyed) {}
    ~WitnessTracer() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

// The search relies on a module answering only for what it exports itself.
TEST(ExecuteContext, ModulesAnswerOnlyForTheirOwnExports)
{
    testsupport::TempDir dir;
    HMODULE peer = loadCopy(dir, "context_peer.dll", "peer.dll");
    ASSERT_NE(nullptr, peer);
    EXPECT_NE(nullptr, GetProcAddress(peer, "PeerContext"));
    EXPECT_NE(nullptr, GetProcAddress(peer, kContextSymbol));
    // The peer calls malloc but does not define it.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(peer, "malloc"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(GetModuleHandleW(nullptr), "PeerContext"));

    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(peer, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(dir.winPath() + L"\\peer.dll", std::wstring(path, length));

    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), modules.data(), 1024 * sizeof(HMODULE), &needed));
    modules.resize(needed / sizeof(HMODULE));
    EXPECT_EQ(GetModuleHandleW(nullptr), modules.front());
    EXPECT_NE(modules.end(), std::find(modules.begin(), modules.end(), peer));
    EXPECT_TRUE(FreeLibrary(peer));

    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW((dir.winPath() + L"\\absent.dll").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST(ExecuteContext, FirstCallCreatesAndPublishesTheContext)
{
    if (ranInChildProcess())
        return;
    EXPECT_EQ(nullptr, exportedContext(GetModuleHandleW(nullptr)));
    ExecuteContext* context = ExecuteContext::instance();
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(1, context->refCount);
    EXPECT_NE(nullptr, context->tracing);
    EXPECT_EQ(nullptr, context->reserved);
    EXPECT_EQ(nullptr, context->ExecuteContextData::logSettings);
    EXPECT_EQ(context, exportedContext(GetModuleHandleW(nullptr)));
    EXPECT_EQ(context, ExecuteContext::instance());
    EXPECT_EQ(1, context->refCount);
}

TEST(ExecuteContext, LogSettingsAreMadeOnceWithEverySwitchOff)
{
    if (ranInChildProcess())
        return;
    ExecuteContext* context = ExecuteContext::instance();
    LogSettings* settings = ExecuteContext::logSettings(context);
    ASSERT_NE(nullptr, settings);
    for (int level = 0; level < kLogLevelCount; ++level) {
        EXPECT_FALSE(settings->console[level]) << level;
        EXPECT_FALSE(settings->eventLog[level]) << level;
    }
    EXPECT_TRUE(settings->listeners.empty());
    EXPECT_FALSE(settings->consoleStarted);
    settings->console[3] = true;
    EXPECT_EQ(settings, ExecuteContext::logSettings(context));
    EXPECT_TRUE(ExecuteContext::logSettings(context)->console[3]);
}

TEST(ExecuteContext, SecondModuleAdoptsTheContextUntilItIsUnloaded)
{
    if (ranInChildProcess())
        return;
    testsupport::TempDir dir;
    ExecuteContext* context = ExecuteContext::instance();
    ExecuteContext::logSettings(context)->console[2] = true;

    HMODULE peer = loadCopy(dir, "context_peer.dll", "peer.dll");
    ASSERT_NE(nullptr, peer) << GetLastError();
    EXPECT_EQ(nullptr, exportedContext(peer));
    EXPECT_EQ(context, entryPoint<PeerContextFn>(peer, "PeerContext")());
    EXPECT_EQ(context, exportedContext(peer));
    EXPECT_EQ(2, context->refCount);

    // One set of switches for both modules, whichever of them writes.
    LogSettings* peerSettings = entryPoint<PeerLogSettingsFn>(peer, "PeerLogSettings")();
    EXPECT_EQ(ExecuteContext::logSettings(context), peerSettings);
    EXPECT_TRUE(peerSettings->console[2]);
    peerSettings->eventLog[4] = true;
    EXPECT_TRUE(ExecuteContext::logSettings(context)->eventLog[4]);

    ASSERT_TRUE(FreeLibrary(peer));
    EXPECT_EQ(1, context->refCount);
    EXPECT_EQ(context, ExecuteContext::instance());
    EXPECT_TRUE(ExecuteContext::logSettings(context)->eventLog[4]);
}

TEST(ExecuteContext, NullExportsAreSkippedAndTheLastReleaseDestroys)
{
    if (ranInChildProcess())
        return;
    testsupport::TempDir dir;
    HMODULE idle = loadCopy(dir, "context_peer.dll", "idle.dll");
    HMODULE owner = loadCopy(dir, "context_peer.dll", "owner.dll");
    ASSERT_NE(nullptr, idle);
    ASSERT_NE(nullptr, owner);
    ExecuteContext* owned = entryPoint<PeerContextFn>(owner, "PeerContext")();
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ(1, owned->refCount);

    // The program and the idle module come first in the list and hold nothing yet.
    ExecuteContext* context = ExecuteContext::instance();
    EXPECT_EQ(owned, context);
    EXPECT_EQ(2, context->refCount);
    EXPECT_EQ(nullptr, exportedContext(idle));

    bool tracerDestroyed = false;
    context->tracing->tracer = new WitnessTracer(&tracerDestroyed);
    ExecuteContext::release();
    EXPECT_EQ(nullptr, exportedContext(GetModuleHandleW(nullptr)));
    EXPECT_EQ(1, context->refCount);
    EXPECT_FALSE(tracerDestroyed);

    // The owner made the context with its own copy of the Linux substitute, whose process-lifetime
    // state would be lost by unloading it: it releases as at its exit, but stays loaded.
    entryPoint<PeerReleaseFn>(owner, "PeerRelease")();
    EXPECT_EQ(nullptr, exportedContext(owner));
    EXPECT_TRUE(tracerDestroyed);
}

TEST(ExecuteContext, ModuleListGrowsPastTwoHundredFiftySixModules)
{
    if (ranInChildProcess())
        return;
    testsupport::TempDir dir;
    for (int i = 0; i < 256; ++i)
        ASSERT_NE(nullptr, loadCopy(dir, "blank_module.dll", "blank" + std::to_string(i) + ".dll"));
    HMODULE owner = loadCopy(dir, "context_peer.dll", "owner.dll");
    ASSERT_NE(nullptr, owner);
    ExecuteContext* owned = entryPoint<PeerContextFn>(owner, "PeerContext")();

    std::vector<HMODULE> modules(512);
    DWORD needed = 0;
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), modules.data(), 512 * sizeof(HMODULE), &needed));
    ASSERT_LT(256 * sizeof(HMODULE), needed);
    modules.resize(needed / sizeof(HMODULE));
    EXPECT_EQ(owner, modules.back());

    EXPECT_EQ(owned, ExecuteContext::instance());
    EXPECT_EQ(2, owned->refCount);
}

}  // namespace
