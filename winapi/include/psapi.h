// Process status: the modules of a process.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

BOOL WINAPI K32EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded);

}  // extern "C"
