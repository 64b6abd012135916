// Loading and unloading modules.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);

}  // extern "C"
