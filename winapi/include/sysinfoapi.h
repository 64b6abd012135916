// System information and clocks.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// Milliseconds since the system started (monotonic); the 32-bit form wraps after 49.7 days.
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();

// The wall clock: UTC, or local time in the process's time zone (TZ, as the C library reads it).
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
// 100-nanosecond intervals since 1 January 1601 UTC.
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

}  // extern "C"
