// Process execution: capturing 16 MiB of child output (the output limit) through RunTime::Execute
// next to a plain pipe read of the same child, and starting and waiting for a no-op child next to
// a bare posix_spawn and waitpid.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include "platform/execute.h"

// Every iteration starts the helper program afresh, either through RunTime::Execute (runExecute)
// or through posix_spawn and a pipe (runPlain). The helper's arguments choose the work: "out" with
// a byte count to produce output, "exit" with a code to end at once. All four benchmarks call
// root() before their loops, so the machine root is made once, outside the timing, and shared
// until the process exits.
extern char** environ;

namespace {

constexpr const char* kHelper = CHILD_HELPER_PATH;
const char kSixteenMiB[] = "16777216";

// Puts the drive letter in front and turns the slashes round: /a/b becomes Z:\a\b.
std::wstring helperWindowsPath()
{
    std::wstring result = L"Z:";
    for (const char* c = kHelper; *c; ++c)
        result += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return result;
}

// A private machine root for the process.
struct MachineRoot {
    MachineRoot()
    {
        char pattern[] = "/tmp/torvel-bench-XXXXXX";
        path = mkdtemp(pattern);
        setenv("WINAPI_ROOT", path.c_str(), 1);
    }
    ~MachineRoot() { std::filesystem::remove_all(path); }
    std::string path;
};

MachineRoot& root()
{
    static MachineRoot instance;
    return instance;
}

// The expected size is a lower bound. With 0, as for the no-op child, the exit code alone decides.
void runExecute(benchmark::State& state, const std::wstring& commands, size_t expected)
{
    root();
    for (auto _ : state) {
        RunTime::Execute child;
        std::wstring line;
        child.start(line, helperWindowsPath(), commands, false);
        std::string out, err;
        child.readOutput(out, err, nullptr, INFINITE);
        if (child.exitCode() != 0 || out.size() < expected)
            state.SkipWithError("the child did not deliver its output");
        benchmark::DoNotOptimize(out.data());
    }
}

// The helper with its standard output on a plain pipe, read to the end, then waited for.
size_t runPlain(const std::vector<const char*>& commands)
{
    int fds[2];
    // Close-on-exec keeps the child from inheriting the two original descriptors. The copy that
    // dup2 makes on descriptor 1 does not carry the flag, so it survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv{const_cast<char*>(kHelper)};
    for (const char* command : commands)
        argv.push_back(const_cast<char*>(command));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn(&pid, kHelper, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read below sees the end of the output once every write end is closed. Were the parent's
    // copy left open, the loop would wait for ever.
    close(fds[1]);
    std::vector<char> buffer(1 << 16);
    size_t total = 0;
    ssize_t n;
    // The pipe is emptied before waitpid: it holds far less than 16 MiB, so a child with nobody
    // reading would block in its write and never exit.
    while ((n = read(fds[0], buffer.data(), buffer.size())) > 0)
        total += static_cast<size_t>(n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return total;
}

void BM_ExecuteCapture16MiB(benchmark::State& state)
{
    runExecute(state, std::wstring(L"out ") + L"16777216", 16777216);
    state.SetBytesProcessed(state.iterations() * 16777216);
}

void BM_PlainPipeRead16MiB(benchmark::State& state)
{
    root();
    for (auto _ : state)
        if (runPlain({"out", kSixteenMiB}) != 16777216)
            state.SkipWithError("the child did not deliver its output");
    state.SetBytesProcessed(state.iterations() * 16777216);
}

void BM_ExecuteNoOpChild(benchmark::State& state) { runExecute(state, L"exit 0", 0); }

// The pipe is made and read here too, so the figure includes waiting for its end as well as the
// spawn and the wait.
void BM_PosixSpawnNoOpChild(benchmark::State& state)
{
    root();
    for (auto _ : state)
        runPlain({"exit", "0"});
}

BENCHMARK(BM_ExecuteCapture16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPipeRead16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteNoOpChild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixSpawnNoOpChild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
