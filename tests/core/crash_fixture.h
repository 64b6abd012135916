// Shared by the crash-dump and operation tests: the Config values that decide where a process
// writes its dumps, child processes whose faults must reach our own handlers, and the log
// messages of this process as a listener receives them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "core/execute_context.h"
#include "core/log_manager.h"
#include "core/strings.h"
#include "support/child_process.h"
#include "support/crash_platform.h"
#include "support/log_fixture.h"
#include "support/machine_root.h"
#include "support/log_recorder.h"

namespace crashtest {

// The crash-dump values of the Config key for one test: on Linux on a machine of the test's
// own, under Wine put back afterwards. A process started meanwhile reads them before its main
// function runs.
class DumpConfig {
public:
    DumpConfig() = default;
    // Dumps on, written to the folder, with a product root that is never used.
    explicit DumpConfig(const std::wstring& folder)
    {
        values_.setString(L"PRODUCT_ROOT_D", L"C:\\unused");
        values_.setString(L"CrashDumpsLocation", folder);
    }

    logtest::ConfigValues& values() { return values_; }

private:
    testsupport::MachineRoot root_;  // first: the values live on it
    logtest::ConfigValues values_;
};

// Runs a child test whose faults must reach our handlers: the address sanitizer's own fault
// handling stands aside for it.
inline int runFaultChild(const std::string& test)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string previous = asan ? asan : "";
    const std::string options =
        previous + (previous.empty() ? "" : ":") + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
    return testsupport::runChildTest(test, {{"ASAN_OPTIONS", options}});
}

using testsupport::dieQuietly;

using testsupport::LogRecorder;

using testsupport::dumpedCode;

}  // namespace crashtest
