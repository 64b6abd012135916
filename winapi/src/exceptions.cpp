// The vectored exception handler chain. Processor faults arrive as SIGSEGV, SIGBUS, SIGFPE and
// SIGILL; the signal handler turns each into an exception record and a thread context, runs the
// chain on the faulting thread and applies the context a handler changed. A thread that asked
// for a stack guarantee runs the handler on an alternate stack of its own, and a fault at the end
// of its stack arrives as a stack overflow.
#include "internal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Entry {
    PVOID id;
    PVECTORED_EXCEPTION_HANDLER handler;
};
using Chain = std::vector<Entry>;

// The signal handler reads the current chain without a lock. A registration publishes a new
// chain and keeps the old one alive, since a fault on another thread may still be walking it.
std::atomic<const Chain*> g_chain{nullptr};

std::atomic<UINT> g_errorMode{0};

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<const Chain>> chains;
    ULONG_PTR lastId = 0;
};

Registry& registry()
{
    static Registry* instance = new Registry;  // never destroyed: faults may come during exit
    return *instance;
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[NSIG];

// Windows codes of the faults; a code of 0 matches any si_code of its signal.
struct FaultCode {
    int signal;
    int code;
    DWORD status;
};
constexpr FaultCode kFaultCodes[] = {
    {SIGBUS, BUS_ADRALN, STATUS_DATATYPE_MISALIGNMENT},
    {SIGBUS, 0, STATUS_IN_PAGE_ERROR},
    {SIGFPE, FPE_INTDIV, STATUS_INTEGER_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_INTOVF, STATUS_INTEGER_OVERFLOW},
    {SIGFPE, FPE_FLTDIV, STATUS_FLOAT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_FLTOVF, STATUS_FLOAT_OVERFLOW},
    {SIGFPE, FPE_FLTUND, STATUS_FLOAT_UNDERFLOW},
    {SIGFPE, FPE_FLTRES, STATUS_FLOAT_INEXACT_RESULT},
    {SIGFPE, FPE_FLTSUB, STATUS_ARRAY_BOUNDS_EXCEEDED},
    {SIGFPE, 0, STATUS_FLOAT_INVALID_OPERATION},
    {SIGILL, ILL_PRVOPC, STATUS_PRIVILEGED_INSTRUCTION},
    {SIGILL, ILL_PRVREG, STATUS_PRIVILEGED_INSTRUCTION},
    {SIGILL, 0, STATUS_ILLEGAL_INSTRUCTION},
    {SIGSEGV, 0, STATUS_ACCESS_VIOLATION},
};

DWORD statusFor(int signal, int code)
{
    for (const auto& entry : kFaultCodes)
        if (entry.signal == signal && (entry.code == 0 || entry.code == code))
            return entry.status;
    return STATUS_ACCESS_VIOLATION;
}

// ---- each thread's stack and alternate stack ----

// Where the thread's own stack lies. Trivially constructed: the signal handler reads it.
struct StackBounds {
    uintptr_t low;   // lowest usable address; the guard area lies below
    uintptr_t high;  // zero while unknown
    uintptr_t guard;
};
thread_local StackBounds t_stack;

// How far below the lowest usable address a fault still counts as the stack's: a frame bigger
// than the guard page steps over it, and the kernel keeps other mappings this far from a stack.
constexpr uintptr_t kGuardReach = 1024 * 1024;

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void recordStackBounds()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void* address = nullptr;
    size_t size = 0;
    size_t guard = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
        pthread_attr_getguardsize(&attributes, &guard);
        t_stack.low = reinterpret_cast<uintptr_t>(address);
        t_stack.high = t_stack.low + size;
        t_stack.guard = guard;
    }
    pthread_attr_destroy(&attributes);
}

// True when the address lies in the guard area at the end of the thread's stack.
bool inStackGuard(uintptr_t address)
{
    const StackBounds& stack = t_stack;
    if (stack.high == 0)
        return false;
    const uintptr_t reach = stack.guard + kGuardReach;
    const uintptr_t bottom = stack.low > reach ? stack.low - reach : 0;
    return address >= bottom && address < stack.low + pageSize();
}

// The alternate stack this thread installed, with a guard page below it, so that an overflow of
// the handler itself ends the process instead of writing into other memory. Whatever stack was
// there before (a sanitizer's) is put back when the thread ends.
class AltStack {
public:
    constexpr AltStack() = default;
    ~AltStack() { release(); }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

    size_t size() const { return size_; }

    bool install(size_t size)
    {
        const size_t page = pageSize();
        size = (size + page - 1) / page * page;
        if (size <= size_)
            return true;
        void* memory =
            mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        mprotect(memory, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(memory) + page;
        stack.ss_size = size;
        stack_t previous{};
        // Fails while running on the alternate stack, which then stays as it is.
        if (sigaltstack(&stack, &previous) != 0) {
            const int error = errno;
            munmap(memory, size + page);
            errno = error;
            return false;
        }
        if (memory_)
            munmap(memory_, size_ + page);
        else
            previous_ = previous;
        memory_ = memory;
        size_ = size;
        return true;
    }

private:
    void release()
    {
        if (!memory_)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK))
            return;
        if (current.ss_sp == static_cast<char*>(memory_) + pageSize()) {
            stack_t restored = previous_;
            if (restored.ss_flags & SS_DISABLE)
                restored = stack_t{nullptr, SS_DISABLE, 0};
            if (sigaltstack(&restored, nullptr) != 0)
                return;
        }
        munmap(memory_, size_ + pageSize());
        memory_ = nullptr;
        size_ = 0;
    }

    void* memory_ = nullptr;
    size_t size_ = 0;
    stack_t previous_{nullptr, SS_DISABLE, 0};
};
thread_local AltStack t_altStack;
thread_local ULONG t_guarantee = 0;

// Large enough for a crash dump and a log line with the sanitizers on; pages never touched cost
// nothing.
constexpr size_t kMinimumAltStack = 1024 * 1024;

bool ensureAlternateStack(size_t size)
{
    if (t_stack.high == 0)
        recordStackBounds();
    return t_altStack.install(std::max(size, kMinimumAltStack));
}

// Page-fault error code bits the kernel reports for SIGSEGV.
constexpr greg_t kPageFaultWrite = 0x2;
constexpr greg_t kPageFaultFetch = 0x10;

EXCEPTION_RECORD recordFor(int signal, const siginfo_t* info, const ucontext_t* uc)
{
    const greg_t* regs = uc->uc_mcontext.gregs;
    EXCEPTION_RECORD record{};
    record.ExceptionCode = statusFor(signal, info->si_code);
    record.ExceptionAddress = reinterpret_cast<PVOID>(regs[REG_RIP]);
    // Running out of stack touches the guard area, or leaves the stack pointer in it.
    if (signal == SIGSEGV && info->si_code != SI_KERNEL &&
        (inStackGuard(reinterpret_cast<uintptr_t>(info->si_addr)) ||
         inStackGuard(static_cast<uintptr_t>(regs[REG_RSP]))))
        record.ExceptionCode = STATUS_STACK_OVERFLOW;
    if (record.ExceptionCode == STATUS_ACCESS_VIOLATION || record.ExceptionCode == STATUS_IN_PAGE_ERROR ||
        record.ExceptionCode == STATUS_STACK_OVERFLOW) {
        const greg_t error = regs[REG_ERR];
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = (error & kPageFaultFetch) ? 8 : (error & kPageFaultWrite) ? 1 : 0;
        // A general-protection fault (a non-canonical address) has no faulting address.
        record.ExceptionInformation[1] =
            info->si_code == SI_KERNEL ? ~ULONG_PTR{0} : reinterpret_cast<ULONG_PTR>(info->si_addr);
    }
    return record;
}

void contextFrom(const ucontext_t* uc, CONTEXT& context)
{
    const greg_t* regs = uc->uc_mcontext.gregs;
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    context.Rax = regs[REG_RAX];
    context.Rcx = regs[REG_RCX];
    context.Rdx = regs[REG_RDX];
    context.Rbx = regs[REG_RBX];
    context.Rsp = regs[REG_RSP];
    context.Rbp = regs[REG_RBP];
    context.Rsi = regs[REG_RSI];
    context.Rdi = regs[REG_RDI];
    context.R8 = regs[REG_R8];
    context.R9 = regs[REG_R9];
    context.R10 = regs[REG_R10];
    context.R11 = regs[REG_R11];
    context.R12 = regs[REG_R12];
    context.R13 = regs[REG_R13];
    context.R14 = regs[REG_R14];
    context.R15 = regs[REG_R15];
    context.Rip = regs[REG_RIP];
    context.EFlags = static_cast<DWORD>(regs[REG_EFL]);
    const auto segments = static_cast<ULONGLONG>(regs[REG_CSGSFS]);
    context.SegCs = static_cast<WORD>(segments);
    context.SegGs = static_cast<WORD>(segments >> 16);
    context.SegFs = static_cast<WORD>(segments >> 32);
    context.SegSs = static_cast<WORD>(segments >> 48);
    if (uc->uc_mcontext.fpregs) {
        context.ContextFlags |= CONTEXT_FLOATING_POINT;
        context.MxCsr = uc->uc_mcontext.fpregs->mxcsr;
    }
}

void applyContext(const CONTEXT& context, ucontext_t* uc)
{
    greg_t* regs = uc->uc_mcontext.gregs;
    regs[REG_RAX] = static_cast<greg_t>(context.Rax);
    regs[REG_RCX] = static_cast<greg_t>(context.Rcx);
    regs[REG_RDX] = static_cast<greg_t>(context.Rdx);
    regs[REG_RBX] = static_cast<greg_t>(context.Rbx);
    regs[REG_RSP] = static_cast<greg_t>(context.Rsp);
    regs[REG_RBP] = static_cast<greg_t>(context.Rbp);
    regs[REG_RSI] = static_cast<greg_t>(context.Rsi);
    regs[REG_RDI] = static_cast<greg_t>(context.Rdi);
    regs[REG_R8] = static_cast<greg_t>(context.R8);
    regs[REG_R9] = static_cast<greg_t>(context.R9);
    regs[REG_R10] = static_cast<greg_t>(context.R10);
    regs[REG_R11] = static_cast<greg_t>(context.R11);
    regs[REG_R12] = static_cast<greg_t>(context.R12);
    regs[REG_R13] = static_cast<greg_t>(context.R13);
    regs[REG_R14] = static_cast<greg_t>(context.R14);
    regs[REG_R15] = static_cast<greg_t>(context.R15);
    regs[REG_RIP] = static_cast<greg_t>(context.Rip);
    regs[REG_EFL] = static_cast<greg_t>(context.EFlags);
}

// True when a handler asked to continue; the pointers then hold its context.
bool runChain(EXCEPTION_POINTERS& pointers)
{
    const Chain* chain = g_chain.load(std::memory_order_acquire);
    if (!chain)
        return false;
    for (const Entry& entry : *chain)
        if (entry.handler(&pointers) == EXCEPTION_CONTINUE_EXECUTION)
            return true;
    return false;
}

// The fault is not ours: hand it to the handler that was there before, or die by the signal.
void passOn(int signal, siginfo_t* info, void* uc)
{
    const struct sigaction& previous = g_previous[signal];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, uc);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    // A fault repeats when the instruction runs again; a sent signal has to be raised anew.
    if (info->si_code <= 0)
        raise(signal);
}

void onFault(int signal, siginfo_t* info, void* raw)
{
    auto* uc = static_cast<ucontext_t*>(raw);
    if (info->si_code > 0) {
        EXCEPTION_RECORD record = recordFor(signal, info, uc);
        CONTEXT context{};
        contextFrom(uc, context);
        EXCEPTION_POINTERS pointers{&record, &context};
        if (runChain(pointers)) {
            applyContext(context, uc);
            return;
        }
    }
    passOn(signal, info, raw);
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals)
        sigaction(signal, &action, &g_previous[signal]);
}

[[noreturn]] void dieUnhandled(const EXCEPTION_RECORD& record)
{
    std::fprintf(stderr, "Unhandled exception 0x%08x at %p\n", static_cast<unsigned>(record.ExceptionCode),
                 record.ExceptionAddress);
    std::abort();
}

}  // namespace

extern "C" {

PVOID WINAPI AddVectoredExceptionHandler(ULONG First, PVECTORED_EXCEPTION_HANDLER Handler)
{
    if (!Handler)
        return winapi::fail(ERROR_INVALID_PARAMETER, static_cast<PVOID>(nullptr));
    static std::once_flag installed;
    std::call_once(installed, installSignalHandlers);
    ensureAlternateStack(0);

    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const Chain* current = g_chain.load(std::memory_order_relaxed);
    auto next = std::make_unique<Chain>(current ? *current : Chain{});
    Entry entry{reinterpret_cast<PVOID>(++reg.lastId), Handler};
    if (First)
        next->insert(next->begin(), entry);
    else
        next->push_back(entry);
    g_chain.store(next.get(), std::memory_order_release);
    reg.chains.push_back(std::move(next));
    return entry.id;
}

ULONG WINAPI RemoveVectoredExceptionHandler(PVOID Handle)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const Chain* current = g_chain.load(std::memory_order_relaxed);
    if (!current || !Handle)
        return 0;
    auto next = std::make_unique<Chain>();
    for (const Entry& entry : *current)
        if (entry.id != Handle)
            next->push_back(entry);
    if (next->size() == current->size())
        return 0;
    g_chain.store(next.get(), std::memory_order_release);
    reg.chains.push_back(std::move(next));
    return 1;
}

void WINAPI RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                           const ULONG_PTR* lpArguments)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = dwExceptionCode;
    record.ExceptionFlags = dwExceptionFlags & EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = lpArguments ? std::min<DWORD>(nNumberOfArguments, EXCEPTION_MAXIMUM_PARAMETERS) : 0;
    for (DWORD i = 0; i < record.NumberParameters; ++i)
        record.ExceptionInformation[i] = lpArguments[i];

    ucontext_t uc{};
    getcontext(&uc);
    CONTEXT context{};
    contextFrom(&uc, context);
    context.Rip = reinterpret_cast<DWORD64>(record.ExceptionAddress);
    EXCEPTION_POINTERS pointers{&record, &context};
    if (!runChain(pointers))
        dieUnhandled(record);
    if (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) {
        EXCEPTION_RECORD nested{};
        nested.ExceptionCode = STATUS_NONCONTINUABLE_EXCEPTION;
        nested.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        nested.ExceptionRecord = &record;
        nested.ExceptionAddress = record.ExceptionAddress;
        dieUnhandled(nested);
    }
}

// The guarantee is the alternate stack the fault handler runs on: at least the size asked for,
// and never smaller than one that holds the handler.
BOOL WINAPI SetThreadStackGuarantee(PULONG StackSizeInBytes)
{
    if (!StackSizeInBytes)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    const ULONG previous = t_guarantee;
    if (*StackSizeInBytes > t_guarantee) {
        if (!ensureAlternateStack(*StackSizeInBytes))
            return winapi::failWithErrno();
        t_guarantee = *StackSizeInBytes;
    }
    *StackSizeInBytes = previous;
    return TRUE;
}

UINT WINAPI SetErrorMode(UINT uMode) { return g_errorMode.exchange(uMode); }

UINT WINAPI GetErrorMode() { return g_errorMode.load(); }

}  // extern "C"
