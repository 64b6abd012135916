// System information and clocks.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// Milliseconds since the system started (monotonic); the 32-bit form wraps after 49.7 days.
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();

}  // extern "C"
