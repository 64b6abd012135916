// One log line through the log manager's file sink (switch read, channel mutex, open, append,
// close), next to the same bytes appended with plain open/write/close.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/execute_context.h"
#include "core/log_manager.h"
#include "core/registry.h"

namespace {

namespace fs = std::filesystem;

const std::wstring kMessage(80, L'm');

// A machine root and panel root of the benchmark's own, removed at exit.
class BenchRoot {
public:
    BenchRoot()
    {
        char pattern[] = "/tmp/torvel-bench-XXXXXX";
        path_ = mkdtemp(pattern);
        setenv("WINAPI_ROOT", path_.c_str(), 1);
        fs::create_directories(path_ + "/panel/admin/logs");
        registry config(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false);
        config.set(L"PRODUCT_ROOT_D", (L"Z:" + std::wstring(path_.begin(), path_.end()) + L"\\panel").c_str());
    }
    ~BenchRoot() { fs::remove_all(path_); }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

BenchRoot& benchRoot()
{
    static BenchRoot root;
    return root;
}

void BM_LogManagerFileSink(benchmark::State& state)
{
    benchRoot();
    LogManager& manager = LogManager::instance();
    // Only the file sink: an Error line is written whatever the Debug switch says.
    LogSettings& switches = *ExecuteContext::logSettings(ExecuteContext::instance());
    switches.console[LogManager::Error] = false;
    switches.eventLog[LogManager::Error] = false;
    for (auto _ : state)
        manager.write(LogManager::Error, L"%s", kMessage);
}
BENCHMARK(BM_LogManagerFileSink);

// The bytes of one line as the file sink writes it: date and time, ids, level and message.
std::string sameLine()
{
    const std::string text = "2024/01/31 09:05:07.042 12345 12345 Error: " + std::string(kMessage.size(), 'm') + "\r\n";
    std::string bytes;
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

void BM_PlainAppend(benchmark::State& state)
{
    const std::string file = benchRoot().path() + "/plain.log";
    const std::string bytes = sameLine();
    for (auto _ : state) {
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        close(fd);
    }
}
BENCHMARK(BM_PlainAppend);

}  // namespace

BENCHMARK_MAIN();
