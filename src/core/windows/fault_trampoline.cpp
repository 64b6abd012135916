#include "core/fault_trampoline.h"

extern "C" void torvel_fault_trampoline();

// Entered with the faulting address (plus one) as its return address. Keeps a frame pointer so
// the unwinder finds that return address whatever the alignment below it.
asm(R"(
    .text
    .p2align 4
    .def torvel_fault_trampoline; .scl 3; .type 32; .endef
    .seh_proc torvel_fault_trampoline
torvel_fault_trampoline:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $32, %rsp
    call torvelDispatchFault
    ud2
    .seh_endproc
)");

void redirectToFaultTrampoline(CONTEXT& context)
{
    // The unwinder looks a return address up one byte back, as for a call; one past the first
    // byte of the faulting instruction makes it find that instruction and its landing pad.
    context.Rsp -= sizeof(DWORD64);
    *reinterpret_cast<DWORD64*>(context.Rsp) = context.Rip + 1;
    context.Rip = reinterpret_cast<DWORD64>(&torvel_fault_trampoline);
}

namespace {

// The one overflow being reported: the first ends the process.
struct Overflow {
    void (*report)(EXCEPTION_POINTERS*);
    EXCEPTION_POINTERS* pointers;
    UINT exitCode;
};
Overflow g_overflow;

// A dump of a large process takes a while; a report waiting on a lock the faulting code held
// is cut short after this.
constexpr DWORD kReportMilliseconds = 120 * 1000;
constexpr SIZE_T kReportStack = 1024 * 1024;

DWORD WINAPI endAfterTimeout(void*)
{
    Sleep(kReportMilliseconds);
    TerminateProcess(GetCurrentProcess(), g_overflow.exitCode);
    return 0;
}

void WINAPI reportOnFiber(void*)
{
    g_overflow.report(g_overflow.pointers);
    TerminateProcess(GetCurrentProcess(), g_overflow.exitCode);
}

}  // namespace

// The handler runs on what is left of the exhausted stack. The report runs on a fiber of the
// same thread, so the dump and the log name the faulting thread, with a fresh stack.
void reportAndEndProcess(void (*report)(EXCEPTION_POINTERS*), EXCEPTION_POINTERS* pointers, UINT exitCode)
{
    static LONG reporting = 0;
    if (InterlockedExchange(&reporting, 1) == 0) {
        g_overflow = Overflow{report, pointers, exitCode};
        if (HANDLE timer = CreateThread(nullptr, 0, endAfterTimeout, nullptr, 0, nullptr))
            CloseHandle(timer);
        if (IsThreadAFiber() || ConvertThreadToFiber(nullptr))
            if (void* fiber = CreateFiber(kReportStack, reportOnFiber, nullptr))
                SwitchToFiber(fiber);
        TerminateProcess(GetCurrentProcess(), exitCode);
    }
    // Another thread's overflow is ending the process.
    for (;;)
        Sleep(INFINITE);
}
