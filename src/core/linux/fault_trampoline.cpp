#include "core/fault_trampoline.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>

// The faulting instruction's address, for the trampoline to push: the signal handler may not
// write below the faulting stack pointer, where the kernel may have put its signal frame.
__attribute__((used)) static thread_local uint64_t faultAddress asm("torvel_fault_address");

extern "C" void torvel_fault_trampoline();

// Entered with every register as it was at the fault. Steps over the faulting function's red
// zone, stores the faulting address as its return address and calls the dispatcher on an
// aligned stack. Marked as a signal frame, so the unwinder takes that address as the faulting
// instruction itself rather than the one before a call.
asm(R"(
    .text
    .p2align 4
    .type torvel_fault_trampoline, @function
torvel_fault_trampoline:
    .cfi_startproc
    .cfi_signal_frame
    .cfi_def_cfa %rsp, 0
    .cfi_undefined %rip
    leaq -136(%rsp), %rsp
    .cfi_adjust_cfa_offset 136
    pushq %rax
    .cfi_adjust_cfa_offset 8
    movq %fs:torvel_fault_address@tpoff, %rax
    movq %rax, 8(%rsp)
    popq %rax
    .cfi_adjust_cfa_offset -8
    .cfi_offset %rip, -136
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbp, -144
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rsp
    call torvelDispatchFault
    ud2
    .cfi_endproc
    .size torvel_fault_trampoline, .-torvel_fault_trampoline
)");

void redirectToFaultTrampoline(CONTEXT& context)
{
    faultAddress = context.Rip;
    context.Rip = reinterpret_cast<DWORD64>(&torvel_fault_trampoline);
}

namespace {

// The code a report that hangs is cut short with.
volatile sig_atomic_t g_exitCode = 0;

void onReportTimeout(int) { _exit(g_exitCode); }

// Ample for a dump in our text format and a log line.
constexpr unsigned kReportSeconds = 30;

}  // namespace

// The handler already runs on the thread's alternate signal stack. The report may wait on a lock
// that the faulting code held: an alarm ends the process then, whatever the report is doing.
void reportAndEndProcess(void (*report)(EXCEPTION_POINTERS*), EXCEPTION_POINTERS* pointers, UINT exitCode)
{
    g_exitCode = static_cast<sig_atomic_t>(exitCode);
    struct sigaction action {};
    action.sa_handler = onReportTimeout;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t timeout;
    sigemptyset(&timeout);
    sigaddset(&timeout, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &timeout, nullptr);
    alarm(kReportSeconds);
    report(pointers);
    // Linux keeps the low byte of the code.
    _exit(static_cast<int>(exitCode));
}
