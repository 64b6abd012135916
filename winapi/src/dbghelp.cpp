// Crash dumps in our own text format: what a developer needs to place a crash (the exception,
// the registers, the stack frames and the memory map that resolves their addresses).
#include "internal.h"

#include <dbghelp.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kMaxFrames = 128;

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what it stored. A
    // 600-character result is therefore clipped to the 511 characters that line really holds.
    if (n > 0)
        out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

std::string executablePath()
{
    char path[4096];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty path and the dump goes on without it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void appendException(std::string& out, const EXCEPTION_RECORD& record)
{
    appendf(out, "ExceptionCode: 0x%08x\n", static_cast<unsigned>(record.ExceptionCode));
    appendf(out, "ExceptionFlags: 0x%08x\n", static_cast<unsigned>(record.ExceptionFlags));
    appendf(out, "ExceptionAddress: %p\n", record.ExceptionAddress);
    out += "ExceptionParameters:";
    // NumberParameters comes from the record, so the loop is also bounded by the size of the
    // ExceptionInformation array.
    for (DWORD i = 0; i < record.NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
        appendf(out, " 0x%llx", static_cast<unsigned long long>(record.ExceptionInformation[i]));
    out += "\n";
}

void appendRegisters(std::string& out, const CONTEXT& context)
{
    // The table fixes the print order and widens each value to 64 bits, so EFlags is printed in
    // the same width as the others.
    const struct {
        const char* name;
        DWORD64 value;
    } registers[] = {
        {"rax", context.Rax}, {"rbx", context.Rbx},       {"rcx", context.Rcx}, {"rdx", context.Rdx},
        {"rsi", context.Rsi}, {"rdi", context.Rdi},       {"rbp", context.Rbp}, {"rsp", context.Rsp},
        {"r8", context.R8},   {"r9", context.R9},         {"r10", context.R10}, {"r11", context.R11},
        {"r12", context.R12}, {"r13", context.R13},       {"r14", context.R14}, {"r15", context.R15},
        {"rip", context.Rip}, {"eflags", context.EFlags},
    };
    out += "Registers:\n";
    for (const auto& reg : registers)
        appendf(out, "  %-6s 0x%016llx\n", reg.name, static_cast<unsigned long long>(reg.value));
}

// Frame 0 is the faulting instruction; the rest is the writing thread's own stack, which runs
// through the handler that called us back to the faulting frame and its callers.
void appendStack(std::string& out, const EXCEPTION_RECORD* record)
{
    out += "Stack:\n";
    int index = 0;
    if (record)
        appendf(out, "  #%d %p\n", index++, record->ExceptionAddress);
    void* frames[kMaxFrames];
    // Captures at most kMaxFrames frames of the calling thread, beginning inside this function.
    int count = backtrace(frames, kMaxFrames);
    char** symbols = backtrace_symbols(frames, count);
    // The index runs on from the exception line: with a record the first captured frame is #1,
    // without one it is #0. If the symbol lookup fails, the addresses are still printed and can be
    // placed with the memory map.
    for (int i = 0; i < count; ++i)
        appendf(out, "  #%d %p %s\n", index++, frames[i], symbols ? symbols[i] : "");
    // backtrace_symbols returns the array and its strings as one block, so a single free is
    // enough, and a null result is harmless.
    free(symbols);
}

void appendMemoryMap(std::string& out)
{
    out += "MemoryMap:\n";
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    out += text.str();
}

// Any level of the exception information may be null: the exception and register sections are then
// left out, while the stack and memory map are still written. The dump type is recorded but does
// not change the content.
std::string dumpText(MINIDUMP_TYPE type, const MINIDUMP_EXCEPTION_INFORMATION* info)
{
    std::string out = "Torvel Linux crash dump 1\n";
    appendf(out, "DumpType: 0x%08x\n", static_cast<unsigned>(type));
    appendf(out, "ProcessId: %u\n", static_cast<unsigned>(GetCurrentProcessId()));
    // The id in the exception information names the thread it concerns, which may differ from the
    // one writing the dump.
    appendf(out, "ThreadId: %u\n", static_cast<unsigned>(info ? info->ThreadId : GetCurrentThreadId()));
    out += "Executable: " + executablePath() + "\n";
    const EXCEPTION_POINTERS* pointers = info ? info->ExceptionPointers : nullptr;
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record)
        appendException(out, *record);
    if (pointers && pointers->ContextRecord)
        appendRegisters(out, *pointers->ContextRecord);
    appendStack(out, record);
    appendMemoryMap(out);
    return out;
}

// The last error is stored as an HRESULT, not as a plain Win32 code: ERROR_NOT_SUPPORTED, 50, is
// left as 0x80070032.
BOOL failWith(DWORD win32Error)
{
    SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(win32Error)));
    return FALSE;
}

}  // namespace

extern "C" {

// Accepts just the calling process, because the stack and /proc/self data can describe no other.
// The process handle is ignored and the id decides. A failure partway leaves the text written so
// far in the file.
BOOL WINAPI MiniDumpWriteDump(HANDLE /*hProcess*/, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION CallbackParam)
{
    if (ProcessId != GetCurrentProcessId() || UserStreamParam || CallbackParam)
        return failWith(ERROR_NOT_SUPPORTED);
    const std::string text = dumpText(DumpType, ExceptionParam);
    size_t written = 0;
    while (written < text.size()) {
        // Each call gets at most 1 MiB, which also keeps the size within a DWORD. A text of 2.5
        // MiB takes three full passes if nothing is cut short.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1u << 20));
        DWORD done = 0;
        if (!WriteFile(hFile, text.data() + written, chunk, &done, nullptr))
            return failWith(GetLastError());
        // A write that reports success but moves nothing would otherwise keep this loop running
        // forever.
        if (done == 0)
            return failWith(ERROR_WRITE_FAULT);
        written += done;
    }
    return TRUE;
}

}  // extern "C"
