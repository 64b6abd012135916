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
#include "log_fixture.h"
#include "support/child_process.h"
#include "support/machine_root.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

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
    const std::string options = previous + (previous.empty() ? "" : ":") +
                                "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
    return testsupport::runChildTest(test, {{"ASAN_OPTIONS", options}});
}

// A child that is meant to die should neither start a debugger nor leave a core file behind.
inline void dieQuietly()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#ifndef _WIN32
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
#endif
}

// The messages logged while it lives: level and full text.
class LogRecorder : public ILogListener {
public:
    LogRecorder()
    {
        LogManager::instance();
        listeners().push_back(this);
    }
    ~LogRecorder() override { listeners().remove(this); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    void onException(int level, const vexception& error) override { entries.emplace_back(level, error.toString()); }
    void onMessage(int level, const std::wstring& text) override { entries.emplace_back(level, text); }

    std::vector<std::pair<int, std::wstring>> entries;

private:
    static std::list<ILogListener*>& listeners()
    {
        return ExecuteContext::logSettings(ExecuteContext::instance())->listeners;
    }
};

// The exception code a dump records, 0 when it holds none: on Windows inside the minidump's
// exception stream, on Linux in our own text format.
inline DWORD dumpedCode(const std::filesystem::path& file)
{
    const std::string dump = logtest::readBytes(file);
#ifdef _WIN32
    constexpr uint32_t kExceptionStream = 6;
    auto at = [&dump](size_t offset) -> uint32_t {
        return offset + 4 <= dump.size() ? getUint32le(reinterpret_cast<const uint8_t*>(dump.data()) + offset) : 0;
    };
    if (dump.compare(0, 4, "MDMP") != 0)
        return 0;
    const uint32_t streams = at(8);
    const uint32_t directory = at(12);
    for (uint32_t i = 0; i < streams; ++i) {
        const size_t entry = directory + 12 * size_t{i};
        // The stream: thread id, alignment, then the exception record.
        if (at(entry) == kExceptionStream)
            return at(at(entry + 8) + size_t{8});
    }
    return 0;
#else
    const std::string key = "ExceptionCode: 0x";
    const size_t found = dump.find(key);
    return found == std::string::npos ? 0
                                      : static_cast<DWORD>(std::stoul(dump.substr(found + key.size(), 8), nullptr, 16));
#endif
}

}  // namespace crashtest
