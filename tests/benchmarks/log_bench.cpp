// One log line through the log manager's file sink (switch read, channel mutex, open, append,
// close), next to the same bytes appended with plain open/write/close; and 1, 4 and 16 processes
// logging through the log manager at once, all into the same file under the same mutex.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/execute_context.h"
#include "core/log_manager.h"
#include "core/registry.h"

extern char** environ;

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
        written_ = std::chrono::steady_clock::now();
    }
    ~BenchRoot() { fs::remove_all(path_); }

    const std::string& path() const { return path_; }

    // A log line trusts a Config key unread once it was last written a second ago: waits until
    // the root's key is, so the figures are those of a machine whose settings stand.
    void settle() const { std::this_thread::sleep_until(written_ + std::chrono::milliseconds(1100)); }

private:
    std::string path_;
    std::chrono::steady_clock::time_point written_;
};

BenchRoot& benchRoot()
{
    static BenchRoot root;
    return root;
}

// Only the file sink: an Error line is written whatever the Debug switch says.
void silenceOtherSinks()
{
    LogSettings& switches = *ExecuteContext::logSettings(ExecuteContext::instance());
    switches.console[LogManager::Error] = false;
    switches.eventLog[LogManager::Error] = false;
}

void BM_LogManagerFileSink(benchmark::State& state)
{
    benchRoot().settle();
    LogManager& manager = LogManager::instance();
    silenceOtherSinks();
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

// A writer process: the environment names its line count and the descriptors of two pipes. It
// writes one line to settle its file, mutex and key, says so on the ready pipe, waits until the
// go pipe is closed, then writes its lines.
constexpr const char* kWriterLines = "TORVEL_BENCH_WRITER_LINES";
constexpr int kLinesPerWriter = 1000;

int runWriter(int lines, int ready, int go)
{
    silenceOtherSinks();
    LogManager& manager = LogManager::instance();
    manager.write(LogManager::Error, L"%s", kMessage);
    char byte = 'r';
    if (write(ready, &byte, 1) != 1)
        return 1;
    while (read(go, &byte, 1) > 0) {
    }
    for (int i = 0; i < lines; ++i)
        manager.write(LogManager::Error, L"%s", kMessage);
    return 0;
}

// The writers' time from the go signal until the last of them ended, over all their lines.
void BM_LogWriters(benchmark::State& state)
{
    benchRoot().settle();
    const int writers = static_cast<int>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        int ready[2];
        int go[2];
        // Only the children's ends are inherited: the go pipe ends when the parent closes its end.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || fcntl(ready[1], F_SETFD, 0) != 0 ||
            fcntl(go[0], F_SETFD, 0) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const std::string lines = std::to_string(kLinesPerWriter);
        const std::string readyFd = std::to_string(ready[1]);
        const std::string goFd = std::to_string(go[0]);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, const_cast<char*>(lines.c_str()), const_cast<char*>(readyFd.c_str()),
                        const_cast<char*>(goFd.c_str()), nullptr};
        setenv(kWriterLines, lines.c_str(), 1);
        std::vector<pid_t> children;
        for (int i = 0; i < writers; ++i) {
            pid_t pid = 0;
            if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0)
                children.push_back(pid);
        }
        unsetenv(kWriterLines);
        close(ready[1]);
        close(go[0]);
        char byte = 0;
        for (size_t i = 0; i < children.size(); ++i)
            if (read(ready[0], &byte, 1) != 1)
                break;
        const auto start = std::chrono::steady_clock::now();
        close(go[1]);
        bool failed = children.size() != static_cast<size_t>(writers);
        for (pid_t child : children) {
            int status = 0;
            failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        close(ready[0]);
        if (failed) {
            state.SkipWithError("a writer failed");
            return;
        }
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
    }
    const double lines = static_cast<double>(state.iterations()) * writers * kLinesPerWriter;
    state.counters["us_per_line"] = seconds * 1e6 / lines;
}
BENCHMARK(BM_LogWriters)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kWriterLines) && argc == 4)
        return runWriter(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
