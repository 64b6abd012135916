// The platform half of the structured-exception translator: resuming a faulting thread in a
// small function that calls its translator, as if the faulting instruction had called it, and
// ending the process after a fault that leaves the thread no stack to resume on.
#pragma once

#include <windows.h>

// Points the context at the trampoline, which calls torvelDispatchFault. The unwinder then sees
// the trampoline's caller at the faulting instruction, so a C++ exception thrown from the
// translator leaves the faulting frame through its own landing pads.
void redirectToFaultTrampoline(CONTEXT& context);

// Called by the trampoline on the faulting thread; never returns.
extern "C" [[noreturn]] void torvelDispatchFault();

// For a stack overflow, which cannot be unwound: runs report on the faulting thread but on a
// stack of its own, for a limited time, then ends the process at once with exitCode. Called
// from the vectored handler; never returns, never resumes the thread.
[[noreturn]] void reportAndEndProcess(void (*report)(EXCEPTION_POINTERS*), EXCEPTION_POINTERS* pointers, UINT exitCode);
