// The platform half of the structured-exception translator: resuming a faulting thread in a
// small function that calls its translator, as if the faulting instruction had called it.
#pragma once

#include <windows.h>

// Points the context at the trampoline, which calls torvelDispatchFault. The unwinder then sees
// the trampoline's caller at the faulting instruction, so a C++ exception thrown from the
// translator leaves the faulting frame through its own landing pads.
void redirectToFaultTrampoline(CONTEXT& context);

// Called by the trampoline on the faulting thread; never returns.
extern "C" [[noreturn]] void torvelDispatchFault();
