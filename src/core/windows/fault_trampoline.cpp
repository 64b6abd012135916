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
