// The standard handles of the process.
#pragma once

#include <winnt.h>

extern "C" {

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// Streams over the process's file descriptors 0, 1 and 2 unless SetStdHandle replaced them;
// ReadFile and WriteFile work on them like on any file.
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle);

}  // extern "C"
