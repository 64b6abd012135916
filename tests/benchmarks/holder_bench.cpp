// One open-file holder lookup over the whole machine: a child holds a file open and the lookup
// walks every handle of every process it may look at to name it. The counters give the size of
// the walk: the processes and handles in the system handle table. Beside it, the steps the lookup
// repeats for every handle: a worker thread's start and end, and a handle of the child copied
// here with its type asked.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "core/ntdll.h"
#include "core/open_file_holders.h"
#include "core/sync.h"
#include "core/thread_exec.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace {

constexpr const char* kHelper = CHILD_HELPER_PATH;

struct TableSize {
    size_t processes = 0;
    size_t handles = 0;
};

// The system handle table as the lookup reads it.
TableSize tableSize()
{
    std::vector<unsigned char> table(1 << 16);
    NTSTATUS status;
    while ((status = ntdll::NtQuerySystemInformation(16, table.data(), static_cast<ULONG>(table.size()), nullptr)) ==
           static_cast<NTSTATUS>(0xC0000004L))
        table.resize(table.size() * 2);
    if (status < 0)
        return {};
    uint32_t count = 0;
    std::memcpy(&count, table.data(), sizeof count);
    std::set<uint32_t> pids;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t pid = 0;
        std::memcpy(&pid, table.data() + 8 + 24 * i, sizeof pid);
        pids.insert(pid);
    }
    return {pids.size(), count};
}

void BM_HolderLookup(benchmark::State& state)
{
    testsupport::MachineRoot root;
    testsupport::TempDir dir;
    const std::wstring path = dir.winPath() + L"\\held.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(file);
    std::string narrowPath(path.begin(), path.end());
    testsupport::RunningProgram holder = testsupport::startProgram(kHelper, {"hold", narrowPath});
    if (!testsupport::waitUntilHeld(path)) {
        testsupport::stopProgram(holder);
        state.SkipWithError("the helper did not hold the file");
        return;
    }
    const TableSize size = tableSize();
    for (auto _ : state) {
        const std::set<std::wstring> holders = RunTime::getProccessesByOpenedFile(path);
        if (holders.size() != 1) {
            state.SkipWithError("the holder was not found");
            break;
        }
    }
    testsupport::stopProgram(holder);
    state.counters["processes"] = static_cast<double>(size.processes);
    state.counters["handles"] = static_cast<double>(size.handles);
}
BENCHMARK(BM_HolderLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

class NoWork : public vthreadexec {
public:
    NoWork() : vthreadexec(nullptr) {}
    DWORD execute() override { return 0; }
};

void BM_WorkerStartAndEnd(benchmark::State& state)
{
    for (auto _ : state) {
        const auto worker = std::make_shared<NoWork>();
        worker->begin();
        if (VSyncObject::waitForSingleObject(worker->handle(), 2000) != WAIT_OBJECT_0 || worker->exitCode() != 0) {
            state.SkipWithError("the worker did not end");
            break;
        }
    }
}
BENCHMARK(BM_WorkerStartAndEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DuplicateAndTypeQuery(benchmark::State& state)
{
    testsupport::MachineRoot root;
    testsupport::TempDir dir;
    const std::wstring path = dir.winPath() + L"\\held.txt";
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    testsupport::RunningProgram holder =
        testsupport::startProgram(kHelper, {"hold", std::string(path.begin(), path.end())});
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE,
                                 static_cast<DWORD>(holder.processId));
    if (!testsupport::waitUntilHeld(path) || !process) {
        testsupport::stopProgram(holder);
        state.SkipWithError("the helper did not hold the file");
        return;
    }
    // Its standard error: a handle every child has.
    const HANDLE theirs = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(2));
    std::vector<unsigned char> type(4096);
    for (auto _ : state) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(process, theirs, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
            ntdll::NtQueryObject(copy, 2, type.data(), static_cast<ULONG>(type.size()), nullptr) < 0) {
            state.SkipWithError("the handle could not be copied or typed");
            break;
        }
        CloseHandle(copy);
    }
    CloseHandle(process);
    testsupport::stopProgram(holder);
}
BENCHMARK(BM_DuplicateAndTypeQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
