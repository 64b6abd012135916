// Memory of another process.
#pragma once

#include <winnt.h>

extern "C" {

// Only the environment block of another process can be read, and only at the addresses that
// NtQueryInformationProcess hands out for it (see holders.cpp).
BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                              SIZE_T* lpNumberOfBytesRead);

}  // extern "C"
