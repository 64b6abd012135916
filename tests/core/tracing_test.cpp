/*
 * Checks the tracing driver by running it in child processes, because the state it settles on
 * lasts for the whole process. Each test body has two halves told apart by isChildTest: the child
 * half uses the driver and checks its state, the parent half prepares the case and runs the same
 * test again in a copy of the program. The registry switch and the provider library have to be in
 * place before that run, since the child reads them. Where a provider is placed, the parent then
 * compares its journal, so the case is checked from inside and outside the process.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/execute_context.h"
#include "core/tracing.h"
#include "core/unique_resource.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "testlibs/test_modules.h"

namespace {

namespace fs = std::filesystem;

const wchar_t* const kConfigKey = L"SOFTWARE\\Torvel\\KVZ Config\\Config";
const wchar_t* const kSwitch = L"opentracing_enabled";
// Carries the span name from ProgramCopy::run to the child through its environment.
const char* const kSpanVariable = "TORVEL_TEST_SPAN";

// Gives "Suite.Name", for example "Tracing.ExcludedProgramsNeverTrace". Parent and child compute
// the same string, which is how a body recognises that it runs as the child. Call it from a
// running test: outside one, current_test_info() is null.
std::string currentTestName()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// ---- the Config switch, through the 32-bit view ----

void setSwitch(DWORD value)
{
    UniqueKey key;
    // Opens the key or creates it, so this also works where the key is missing. A failed ASSERT
    // leaves this function but not its caller.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, key.put(), nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key.get(), kSwitch, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

bool configKeyExists()
{
    UniqueKey key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ | KEY_WOW64_32KEY, key.put()) == ERROR_SUCCESS;
}

// The machine of one case, with the switch as given (none: missing). On Linux a fresh machine root,
// which the child process shares; under Wine the prefix outlives the test, so the switch is removed
// before and after.
class Machine {
public:
    explicit Machine(std::optional<DWORD> value)
    {
        removeSwitch();
        if (value)
            setSwitch(*value);
    }
    ~Machine() { removeSwitch(); }
    // A second owner would remove the switch in its destructor while the first still relies on it.
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The Config key goes too, with every value in it.
    static void removeConfigKey()
    {
#ifdef _WIN32
        // The result is dropped, so a caller that needs the key gone has to check with
        // configKeyExists().
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, KEY_WOW64_32KEY, 0);
#endif
    }

private:
    static void removeSwitch()
    {
#ifdef _WIN32
        UniqueKey key;
        const REGSAM access = KEY_SET_VALUE | KEY_WOW64_32KEY;
        // Opens without creating: a missing key means there is no switch to remove, and it stays
        // missing.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, access, key.put()) == ERROR_SUCCESS)
            RegDeleteValueW(key.get(), kSwitch);
#endif
    }

    // Members are built before the constructor body, so the switch is already written under this
    // root.
    testsupport::MachineRoot root_;
};

// A copy of the test program in a directory of its own, where a provider may sit beside it; the
// provider writes its journal there too.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::string& name = fs::path(testsupport::selfPath()).filename().string())
        : program_(fs::path(dir_.path()) / name)
    {
        testmodules::place(testsupport::selfPath(), program_);
    }

    // The copy throws when the target name is taken, so a program copy takes one provider per
    // name. A name other than the default puts the library where the driver does not look for it.
    void placeProvider(const std::string& builtName, const std::string& name = "opentracingprovider.dll")
    {
        fs::copy_file(testmodules::builtDirectory() / builtName, fs::path(dir_.path()) / name);
    }

    int run(const std::string& test, const std::string& spanName = "Sample::run")
    {
        return testsupport::runChildTestOf(program_.string(), test, {{kSpanVariable, spanName}});
    }

    // A journal that does not exist reads as no lines, which is what a provider that was not
    // loaded leaves behind.
    std::vector<std::string> journal() const
    {
        std::vector<std::string> lines;
        std::ifstream file(fs::path(dir_.path()) / "provider-journal.txt");
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

private:
    // Has to stand before program_, whose initialiser reads this directory's path.
    testsupport::TempDir dir_;
    fs::path program_;
};

OpenTracingDriver& driver() { return *ExecuteContext::instance()->tracing; }

TEST(Tracing, SwitchOffGivesNoOpSpansAndLeavesTheProviderAlone)
{
    // The return at the end of the child half matters: without it the child would go on to start
    // children of its own.
    if (testsupport::isChildTest(currentTestName())) {
        OpenTracingDriver::InjectCurrentSpan();
        auto span = OpenTracingDriver::StartSpan("Sample::run", 10, "");
        // Callers get an object even with tracing off, so they can set tags and errors without a
        // null check.
        ASSERT_NE(nullptr, span);
        EXPECT_FALSE(span->isActive());
        span->setTag("if_error", "Unable to call run()");
        span->setError("Unable to call run()");
        EXPECT_FALSE(driver().enabled);
        // No library and no tracer shows that the provider beside the program was not loaded,
        // rather than loaded and left idle.
        EXPECT_EQ(nullptr, driver().library);
        EXPECT_EQ(nullptr, driver().tracer);
        return;
    }
    for (std::optional<DWORD> value : {std::optional<DWORD>(), std::optional<DWORD>(0)}) {
        SCOPED_TRACE(value ? "switch 0" : "switch missing");
        Machine machine(value);
        ProgramCopy program;
        program.placeProvider("tracing_provider.dll");
        EXPECT_EQ(0, program.run(currentTestName()));
        EXPECT_TRUE(program.journal().empty());
    }
}

TEST(Tracing, ProviderSpansCarryNameLineLabelTagsAndErrors)
{
    if (testsupport::isChildTest(currentTestName())) {
        // Before the first span there is nothing to hand on.
        OpenTracingDriver::InjectCurrentSpan();
        {
            // The inner braces end the span: its "end" line is written when the object goes,
            // before the next span starts.
            auto span = OpenTracingDriver::StartSpan("Sample::run", 42, "");
            EXPECT_TRUE(span->isActive());
            span->setTag("if_error", "Unable to call run()");
        }
        {
            auto span = OpenTracingDriver::StartSpan("Sample::run", 57, "Execute command");
            span->setError("Unable to call run()");
            span->setTag("vexception", "Access is denied.");
            OpenTracingDriver::InjectCurrentSpan();
        }
        EXPECT_TRUE(driver().enabled);
        return;
    }
    // The whole DWORD counts, not its low byte.
    for (DWORD value : {1u, 256u}) {
        // 256 is 0x100, whose low byte is 0, so reading a single byte would take this switch as
        // off.
        SCOPED_TRACE(value);
        Machine machine(value);
        ProgramCopy program;
        program.placeProvider("tracing_provider.dll");
        EXPECT_EQ(0, program.run(currentTestName()));
        // The first InjectCurrentSpan leaves no line, as "tracer" comes first; the second, made
        // while a span is alive, gives "inject".
        const std::vector<std::string> expected = {
            "tracer",
            "span Sample::run 42 []",
            "tag if_error=Unable to call run()",
            "end Sample::run",
            "span Sample::run 57 [Execute command]",
            "error Unable to call run()",
            "tag vexception=Access is denied.",
            "inject",
            "end Sample::run",
            "tracer destroyed",
        };
        EXPECT_EQ(expected, program.journal());
    }
}

TEST(Tracing, FailureOnTheWayToASpanSwitchesTracingOffForTheProcess)
{
    if (testsupport::isChildTest(currentTestName())) {
        const char* name = std::getenv(kSpanVariable);
        ASSERT_NE(nullptr, name);
        auto failed = OpenTracingDriver::StartSpan(name, 20, "");
        ASSERT_NE(nullptr, failed);
        EXPECT_FALSE(failed->isActive());
        EXPECT_FALSE(driver().enabled);
        // A provider that turns up later is not looked for again.
        const fs::path here = fs::path(testsupport::selfPath()).parent_path();
        // Applies to the "no provider" case alone; in the others no file has this name. The rename
        // puts a working provider in place, so the inactive span below comes from the remembered
        // failure.
        if (fs::exists(here / "provider-later.dll"))
            fs::rename(here / "provider-later.dll", here / "opentracingprovider.dll");
        EXPECT_FALSE(OpenTracingDriver::StartSpan("Sample::run", 21, "")->isActive());
        OpenTracingDriver::InjectCurrentSpan();
        return;
    }
    struct Case {
        const char* what;
        const char* provider;
        const char* providerName;
        const char* span;
        // Empty when the failure comes before a tracer is made. Otherwise the tracer is made and
        // destroyed with no span line between.
        std::vector<std::string> journal;
    };
    const Case cases[] = {
        {"no provider", "tracing_provider.dll", "provider-later.dll", "Sample::run", {}},
        {"no inject entry point", "tracing_provider_noinject.dll", "opentracingprovider.dll", "Sample::run", {}},
        {"provider throws",
         "tracing_provider.dll",
         "opentracingprovider.dll",
         "Provider::throw",
         {"tracer", "tracer destroyed"}},
        {"provider makes no span",
         "tracing_provider.dll",
         "opentracingprovider.dll",
         "Provider::null",
         {"tracer", "tracer destroyed"}},
    };
    // One switch serves all four cases, while each gets a new program copy so that no provider or
    // journal carries over.
    Machine machine(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramCopy program;
        program.placeProvider(c.provider, c.providerName);
        EXPECT_EQ(0, program.run(currentTestName(), c.span));
        EXPECT_EQ(c.journal, program.journal());
    }
}

TEST(Tracing, ExcludedProgramsNeverTrace)
{
    if (testsupport::isChildTest(currentTestName())) {
        EXPECT_FALSE(driver().enabled);
        EXPECT_FALSE(OpenTracingDriver::StartSpan("Sample::run", 30, "")->isActive());
        return;
    }
    Machine machine(1);
    // The switch is on and a working provider lies beside the program, so its name is all that
    // stops tracing. The mixed spellings show that letter case does not count.
    for (const char* name : {"TorvelRepairModule.DLL", "torvelurlprotection.dll", "TORVELURLPROTECTION.Dll"}) {
        SCOPED_TRACE(name);
        ProgramCopy program(name);
        program.placeProvider("tracing_provider.dll");
        EXPECT_EQ(0, program.run(currentTestName()));
        EXPECT_TRUE(program.journal().empty());
    }
}

TEST(Tracing, MissingConfigKeyIsCreatedAndTracingStaysOff)
{
    if (testsupport::isChildTest(currentTestName())) {
        EXPECT_FALSE(driver().enabled);
        return;
    }
    Machine machine(std::nullopt);
    // Comes after the Machine, whose constructor takes away just the value. The assertion below
    // then makes the final check mean something: the key found there was created during the
    // child's run.
    Machine::removeConfigKey();
    ASSERT_FALSE(configKeyExists());
    ProgramCopy program;
    EXPECT_EQ(0, program.run(currentTestName()));
    EXPECT_TRUE(configKeyExists());
}

}  // namespace
