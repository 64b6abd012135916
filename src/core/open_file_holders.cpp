/*
 * Takes a snapshot of the system's handle table, groups the handle values by owning process, then
 * copies each handle into this process to learn its object type and path. A failure with one
 * process or one handle is logged at its own step, and the search goes on with the next. Paths are
 * resolved on a worker thread that shares its state with the waiting caller through a shared_ptr.
 * A process that matches adds one text to the result, however many of its handles match.
 */
#include "core/open_file_holders.h"

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/command_line.h"
#include "core/log_manager.h"
#include "core/ntdll.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/thread_exec.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace RunTime {

namespace {

constexpr int kSystemHandleInformation = 16;
constexpr int kObjectTypeInformation = 2;
// STATUS_INFO_LENGTH_MISMATCH, the answer for a buffer that is too small; it is the one status
// that makes the table query try again.
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr uint64_t kFirstTableSize = 65536;
// Doubling from 65536 meets this bound exactly, after 15 steps, and the size still fits the ULONG
// that the query takes.
constexpr uint64_t kLargestTableSize = 0x80000000ull;
constexpr uint64_t kTypeBufferSize = 4096;
constexpr int kProcessBasicInformation = 0;
// Where the 64-bit environment block keeps its parameters, and they the command line.
constexpr uint64_t kPebProcessParameters = 0x20;
constexpr uint64_t kParametersCommandLine = 0x70;
constexpr DWORD kResolveMilliseconds = 2000;
// First guess for a path with its terminator; a longer path gets one more try with the size that
// the system asks for.
constexpr DWORD kPathCharacters = 261;

// Handles with these granted-access masks are never examined. They are the masks of synchronous
// pipe handles, whose name query can block in the kernel for good: each would cost the worker's
// whole wait and leave a thread behind. Ordinary read-and-write file handles carry one of them too
// and go unnamed; that is the price of a lookup that ends.
constexpr uint32_t kSkippedAccess[] = {0x12019F, 0x1A019F, 0x120189, 0x100000};

using HandleTable = Buffer<unsigned char, NTDLL::_SYSTEM_HANDLE_INFORMATION*>;
using TypeBuffer = Buffer<unsigned char, NTDLL::_OBJECT_TYPE_INFORMATION*>;

// Copies the bytes out, since an offset into a raw block need not suit T's alignment. The bounds
// are the caller's concern: offset + sizeof(T) must lie within the block.
template <typename T>
T readAt(const unsigned char* bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Compares the whole mask, not single bits: 0x13019F, which is 0x12019F with one more right, is
// not skipped.
bool skipped(uint32_t access)
{
    for (uint32_t mask : kSkippedAccess)
        if (access == mask)
            return true;
    return false;
}

// win32ErrorText() is given Win32 codes, so an NTSTATUS is translated first. Without the
// translating routine each status becomes ERROR_INVALID_FUNCTION, and the log still gets its line.
DWORD dosError(NTSTATUS status)
{
    return ntdll::RtlNtStatusToDosError ? ntdll::RtlNtStatusToDosError(status) : ERROR_INVALID_FUNCTION;
}

// The work of one path resolution: the handle (the caller's) and the buffer the worker fills.
// Shared with the worker, which may outlive its time and the caller.
class GetFinalPathNameByHandleExecutor : public std::enable_shared_from_this<GetFinalPathNameByHandleExecutor> {
public:
    explicit GetFinalPathNameByHandleExecutor(HANDLE handle) : handle_(handle) {}

    // Needs an executor already owned by a shared_ptr, as shared_from_this() throws otherwise.
    // Empty when the worker failed or ran out of time.
    std::wstring getFilePath();

    class Thread : public vthreadexec {
    public:
        // The raw pointer goes to the base, for work() to hand back; executor_ is the reference
        // that keeps the object behind it alive. Bases are built before members, so get() runs
        // before the move empties the parameter.
        explicit Thread(std::shared_ptr<GetFinalPathNameByHandleExecutor> executor)
            : vthreadexec(executor.get()), executor_(std::move(executor))
        {
        }
        DWORD execute() override;

    private:
        std::shared_ptr<GetFinalPathNameByHandleExecutor> executor_;
    };

private:
    HANDLE handle_;
    std::unique_ptr<wchar_t[]> buffer_;
    // Capacity of buffer_ in characters, not the length of the path in it.
    DWORD size_ = 0;
};

std::wstring GetFinalPathNameByHandleExecutor::getFilePath()
{
    // A worker that does not end in time is terminated and left: it keeps itself and this executor
    // until its call returns, if ever, and the lookup goes on without waiting for it.
    const auto worker = std::make_shared<Thread>(shared_from_this());
    worker->begin();
    if (VSyncObject::waitForSingleObject(worker->handle(), kResolveMilliseconds) != WAIT_OBJECT_0) {
        log(LogManager::Warning,
            L"GetFinalPathNameByHandleExecutor::getFilePath(0x%hx) Terminate handle path resolving thread: timeout "
            L"reached",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle_) & 0xFFFF));
        worker->terminate(1);
        // The buffer is left unread after a timeout, as the worker may still be inside the call
        // that writes to it.
        return std::wstring();
    }
    // execute() answers 0 for a resolved path and 1 for a failure it has logged; buffer_ stays
    // null when it failed before the first allocation.
    if (worker->exitCode() != 0 || !buffer_)
        return std::wstring();
    // wcsnlen() stops at the capacity, so the read stays within the buffer even without a
    // terminator.
    return VFileName::skipLongPathPrefix(std::wstring(buffer_.get(), wcsnlen(buffer_.get(), size_)).c_str());
}

// Runs on the worker thread, where no caller could catch an error: logOr() logs it and turns it
// into the exit code 1 that getFilePath() tests.
DWORD GetFinalPathNameByHandleExecutor::Thread::execute()
{
    auto* executor = static_cast<GetFinalPathNameByHandleExecutor*>(work());
    const char* const site = "RunTime::`anonymous-namespace'::GetFinalPathNameByHandleExecutor::Thread::execute";
    return operation::logOr(
        OPERATION_SITE(site, 416, 442), LogManager::Warning, 1u,
        [&]() -> DWORD {
            const HANDLE handle = executor->handle_;
            const unsigned shortHandle = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
            // Pipes and consoles report another type and are refused here, before the name query,
            // which could block on them.
            if (GetFileType(handle) != FILE_TYPE_DISK)
                THROW_WIN32(ERROR_PATH_NOT_FOUND,
                            formatString(L"GetFinalPathNameByHandleExecutor::Thread::execute(0x%hx) function "
                                         L"expected the specified file is a disk file",
                                         shortHandle),
                            site, 421);
            DWORD size = kPathCharacters;
            for (int attempt = 0;; ++attempt) {
                executor->buffer_.reset(new wchar_t[size]());
                executor->size_ = size;
                const DWORD n = GetFinalPathNameByHandleW(handle, executor->buffer_.get(), size, 0);
                if (n == 0)
                    THROW_LAST_ERROR(formatString(L"GetFinalPathNameByHandle(0x%hx) failed", shortHandle), site, 436);
                // On success n is the length without the terminator, otherwise the size needed
                // with it. With size 261, a path of 260 characters gives n = 260 and is done; one
                // of 300 gives n = 301, and the second round allocates 301.
                if (n < size)
                    return 0;
                // The path grew between the calls: never read past the buffer, ask once more at most.
                if (attempt == 1)
                    THROW_WIN32(ERROR_INSUFFICIENT_BUFFER,
                                formatString(L"GetFinalPathNameByHandle(0x%hx) failed", shortHandle), site, 436);
                size = n;
            }
        },
        L"Unable to call GetFinalPathNameByHandleExecutor::Thread::execute()");
}

// The checks of one process's handles.
struct ProcessCheck {
    DWORD pid;
    // Borrowed from checkProcess(), which keeps it open until the last handle is checked;
    // DuplicateHandle needs it to carry PROCESS_DUP_HANDLE.
    HANDLE process;
    std::wstring description;
};

// Takes one handle value through copy, type, path and match, leaving at the first step that gives
// nothing. The table is a snapshot, so the owner may have closed or reused the value since; a copy
// that fails is only a warning.
void checkHandle(const ProcessCheck& check, uint16_t value, const std::set<std::wstring>& wanted,
                 std::set<std::wstring>& result)
{
    const char* const site = "RunTime::getProccessesByOpenedFiles";
    operation::log(
        OPERATION_STEP_SITE(site, "Check process handle", 544, 582), LogManager::Error,
        [&] {
            UniqueHandle copy;
            HANDLE duplicate = nullptr;
            // The owner's handle stays open, as DUPLICATE_CLOSE_SOURCE is not given; the copy has
            // the same access and belongs to this process, so UniqueHandle takes it over below.
            if (!DuplicateHandle(check.process, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                                 GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
                const std::wstring where = formatString(L"DuplicateHandle(0x%hx) failed. Process(%d) '%s'", value,
                                                        check.pid, check.description);
                log(LogManager::Warning, win32ErrorText(GetLastError(), where.c_str()).c_str());
                return;
            }
            copy.reset(duplicate);
            TypeBuffer type(kTypeBufferSize);
            // A missing routine is given STATUS_NOT_IMPLEMENTED, so that it takes the same path as
            // a call that failed.
            const NTSTATUS status = ntdll::NtQueryObject
                                        ? ntdll::NtQueryObject(copy.get(), kObjectTypeInformation, type.data(),
                                                               static_cast<ULONG>(kTypeBufferSize), nullptr)
                                        : static_cast<NTSTATUS>(0xC0000002L);
            if (status < 0) {
                const std::wstring where =
                    formatString(L"NtQueryObject(0x%hx) failed. Process(%d) '%s'", value, check.pid, check.description);
                log(LogManager::Warning, win32ErrorText(dosError(status), where.c_str()).c_str());
                return;
            }
            // The answer begins with a UNICODE_STRING: its length in bytes at offset 0 and, in a
            // 64-bit layout, its pointer at offset 8. For "File" the length is 8, hence 4
            // characters.
            const uint16_t length = readAt<uint16_t>(type.data(), 0);
            const auto* characters = readAt<const wchar_t*>(type.data(), 8);
            const std::wstring typeName = characters ? std::wstring(characters, length / 2) : std::wstring();
            // Events, registry keys, threads and the like have no file path; they leave without a
            // log line, as they are the normal case.
            if (typeName != L"File" && typeName != L"Directory")
                return;
            const std::wstring path = GetFilePathByHandle(copy.get());
            if (path.empty()) {
                log(LogManager::Warning, L"Unable to resolve process(%d) '%s' handle 0x%hx path.", check.pid,
                    check.description, value);
                return;
            }
            for (const std::wstring& want : wanted) {
                // The order of the arguments matters: a wanted C:\Data matches an open
                // C:\Data\a.txt, but a wanted C:\Data\a.txt does not match an open C:\Data.
                const int relation = VFileName::compare(want, path);
                if (relation == VFileName::kEqual || relation == VFileName::kFirstIsAncestor) {
                    result.insert(formatString(L"PID(%d) '%s'", check.pid, check.description));
                    log(LogManager::Info, L"Handle 0x%hx opened by process(%d) '%s'. Handle path: '%s'", value,
                        check.pid, check.description, path);
                    // One match settles this handle; the set folds the equal texts that further
                    // handles of the same process add.
                    break;
                }
            }
        },
        L"Unable to check handle '0x%hx' of process with PID '%d' and command line: '%s'", value, check.pid,
        check.description);
}

// All or nothing: ReadProcessMemory fails when part of the range is inaccessible, so true means
// that all size bytes were filled.
bool readMemory(HANDLE process, uint64_t address, void* into, size_t size)
{
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), into, size,
                             nullptr) != FALSE;
}

// The description becomes the process's command line when it can be read, masked (it may carry
// passwords) and then clipped (it may be 32K characters long): it goes into the log and the
// caller's error text.
void readCommandLine(DWORD pid, HANDLE process, std::wstring& description)
{
    // Walks the other process's memory from its environment block to its parameters and on to the
    // command line. The addresses found are valid only in that process, so each step goes through
    // readMemory(). A way out before the last read leaves description as it came in, with the
    // image path.
    operation::log(
        OPERATION_STEP_SITE("RunTime::getProccessesByOpenedFiles", "Get process information", 523, 540),
        LogManager::Warning,
        [&] {
            PROCESS_BASIC_INFORMATION basic{};
            if (!ntdll::NtQueryInformationProcess ||
                ntdll::NtQueryInformationProcess(process, kProcessBasicInformation, &basic, sizeof basic, nullptr) < 0)
                return;
            if (!basic.PebBaseAddress)
                return;
            uint64_t parameters = 0;
            if (!readMemory(process, reinterpret_cast<uintptr_t>(basic.PebBaseAddress) + kPebProcessParameters,
                            &parameters, sizeof parameters) ||
                parameters == 0)
                return;
            unsigned char commandLine[16];
            if (!readMemory(process, parameters + kParametersCommandLine, commandLine, sizeof commandLine))
                return;
            // Another UNICODE_STRING: the length counts bytes, so 50 means 25 characters, and its
            // 16 bits allow at most 32767.
            const uint16_t characters = readAt<uint16_t>(commandLine, 0) / 2;
            const uint64_t address = readAt<uint64_t>(commandLine, 8);
            // An empty command line would name nobody: the image path is kept then.
            if (characters == 0 || address == 0)
                return;
            Buffer<wchar_t, wchar_t*> text(characters);
            // malloc leaves the block unset, so text is used only after a complete read. The step
            // message holds description by reference and is formatted after the body, so it shows
            // the new text.
            if (readMemory(process, address, text.data(), characters * sizeof(wchar_t)))
                description = clipForLog(maskCommandLinePasswords(std::wstring(text.data(), characters)));
        },
        L"Unable to get information for process with PID '%d' and command line: '%s'.", pid, description);
}

// Opens the process once for all its handles and settles its description before the first check,
// so that its log lines and result texts agree. A process that cannot be opened is logged and
// passed over.
void checkProcess(DWORD pid, const std::set<uint16_t>& handles, const std::set<std::wstring>& wanted,
                  std::set<std::wstring>& result)
{
    operation::log(
        OPERATION_STEP_SITE("RunTime::getProccessesByOpenedFiles", "Check process", 514, 585), LogManager::Error,
        [&] {
            // Query access serves the image path and the environment block, VM_READ the command
            // line, DUP_HANDLE the copies. They are asked for together, so a process that refuses
            // one of them is not examined at all.
            UniqueHandle process(
                OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, pid));
            if (!process) {
                const std::wstring where = formatString(L"OpenProcess(%d) failed", pid);
                log(LogManager::Warning, win32ErrorText(GetLastError(), where.c_str()).c_str());
                return;
            }
            // Despite its name the call gives the image path, the fallback that readCommandLine()
            // may replace. If it throws, this step ends before the handles are checked.
            std::wstring description = clipForLog(processCommandLine(process.get()));
            readCommandLine(pid, process.get(), description);
            const ProcessCheck check{pid, process.get(), description};
            log(LogManager::Info, L"Check process(%d) '%s' handles...", pid, check.description);
            for (uint16_t value : handles)
                checkHandle(check, value, wanted, result);
        },
        L"Unable to check process with PID: %d", pid);
}

}  // namespace

// Grows the buffer by MAX_PATH until the path fits: 260, 520, 780 characters and so on. An error
// other than a short buffer leaves as an exception.
std::wstring processCommandLine(HANDLE process)
{
    std::vector<wchar_t> buffer(MAX_PATH, L'\0');
    for (;;) {
        // Set anew in each round, because the call overwrites it: capacity going in, length
        // without the terminator coming out.
        DWORD size = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size))
            return std::wstring(buffer.data(), size);
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER)
            THROW_WIN32(error, L"Unable to query full process image name.", "RunTime::processCommandLine", 243);
        buffer.assign(buffer.size() + MAX_PATH, L'\0');
    }
}

// Each call makes its own executor, owned by a shared_ptr as getFilePath() requires. The empty
// path is turned into an error so that logOr() logs it and marks the span, then gives the caller
// an empty string again.
std::wstring GetFilePathByHandle(HANDLE handle)
{
    const char* const site = "RunTime::`anonymous-namespace'::GetFilePathByHandle";
    return operation::logOr(
        OPERATION_SITE(site, 457, 465), LogManager::Warning, std::wstring(),
        [&] {
            std::wstring path = std::make_shared<GetFinalPathNameByHandleExecutor>(handle)->getFilePath();
            if (path.empty())
                THROW_WIN32(ERROR_PATH_NOT_FOUND, L"GetFilePathByHandle() function cannot resolve file name.", site,
                            461);
            return path;
        },
        L"Unable to call GetFilePathByHandle()");
}

// A query that the system refuses gives an empty set and an error in the log, while a table that
// cannot be allocated leaves as an exception.
std::set<std::wstring> getProccessesByOpenedFiles(const std::set<std::wstring>& paths)
{
    return operation::rethrow(
        OPERATION_SITE("RunTime::getProccessesByOpenedFiles", 477, 588),
        [&] {
            std::set<std::wstring> result;
            uint64_t size = kFirstTableSize;
            HandleTable table(size);
            NTSTATUS status = ntdll::NtQuerySystemInformation
                                  ? ntdll::NtQuerySystemInformation(kSystemHandleInformation, table.data(),
                                                                    static_cast<ULONG>(size), nullptr)
                                  : static_cast<NTSTATUS>(0xC0000002L);
            // The size is only ever guessed, by doubling: 64 KiB, 128 KiB, 256 KiB. If the largest
            // size is still too small, the mismatch status remains, which is negative and handled
            // as a failure below. A missing routine has another status and cannot enter the loop,
            // so the pointer needs no second test.
            while (status == kInfoLengthMismatch && size < kLargestTableSize) {
                size *= 2;
                // Frees the old block before taking the new one; nothing is carried over, as the
                // query fills the table from the start.
                table.allocate(size);
                status = ntdll::NtQuerySystemInformation(kSystemHandleInformation, table.data(),
                                                         static_cast<ULONG>(size), nullptr);
            }
            if (status < 0) {
                log(LogManager::Error, win32ErrorText(dosError(status), L"NtQuerySystemInformation() failed").c_str());
                return operation::tagged(std::move(result));
            }
            const DWORD self = GetCurrentProcessId();
            const uint32_t count = readAt<uint32_t>(table.data(), 0);
            // Grouping by process lets checkProcess() open and describe each one once; the inner
            // set drops repeated handle values.
            std::map<DWORD, std::set<uint16_t>> work;
            // The count sits at offset 0, the entries of 24 bytes start at offset 8. The second
            // test keeps each entry wholly inside the block whatever the count says: in 65536
            // bytes the last index is 2729, as 8 + 24 * 2730 = 65528. The ull factor keeps the sum
            // from wrapping in 32 bits.
            for (uint32_t i = 0; i < count && 8 + 24ull * (i + 1) <= size; ++i) {
                const unsigned char* entry = table.data() + 8 + 24ull * i;
                const DWORD pid = readAt<uint32_t>(entry, 0);
                // Handles of this process are left out, so the caller is not reported as a holder
                // of its own files.
                if (pid == self || skipped(readAt<uint32_t>(entry, 16)))
                    continue;
                work[pid].insert(readAt<uint16_t>(entry, 6));
            }
            for (const auto& [pid, handles] : work)
                checkProcess(pid, handles, paths, result);
            return operation::tagged(std::move(result));
        },
        L"Unable to call getProccessesByOpenedFiles(%s)", join(paths, L", "));
}

std::set<std::wstring> getProccessesByOpenedFile(const std::wstring& path)
{
    return getProccessesByOpenedFiles(std::set<std::wstring>{path});
}

}  // namespace RunTime
