// Processes and threads.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

DWORD WINAPI GetCurrentProcessId();
DWORD WINAPI GetCurrentThreadId();
HANDLE WINAPI GetCurrentProcess();
HANDLE WINAPI GetCurrentThread();
BOOL WINAPI SetThreadStackGuarantee(PULONG StackSizeInBytes);

}  // extern "C"
