/*
 * Answers queries for process and thread identity and elapsed milliseconds from Linux ids, pseudo
 * handles and the monotonic clock.
 */
#include "internal.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// The main thread's id equals the process id, matching the dwThreadId that launchChild reports.
DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

HANDLE WINAPI GetCurrentProcess() { return winapi::currentProcessPseudoHandle(); }

HANDLE WINAPI GetCurrentThread() { return winapi::currentThreadPseudoHandle(); }

ULONGLONG WINAPI GetTickCount64()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps to 0 about every 49.7 days.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

}  // extern "C"
