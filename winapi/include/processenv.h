// The process environment.
#pragma once

#include <winerror.h>
#include <winnt.h>

typedef WCHAR* LPWCH;

extern "C" {

// A block of "NAME=value" entries, each ended by a zero, the block by one more.
LPWCH WINAPI GetEnvironmentStringsW();
BOOL WINAPI FreeEnvironmentStringsW(LPWCH penv);
// A null value removes the variable.
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

}  // extern "C"
