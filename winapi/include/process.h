// The C runtime's thread start.
#pragma once

#include <windows.h>

extern "C" {

typedef unsigned(__stdcall* _beginthreadex_proc_type)(void*);
// A thread of CreateThread; returns its handle as an integer, or 0 with errno set.
uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argument,
                         unsigned initFlag, unsigned* threadId);

}  // extern "C"
