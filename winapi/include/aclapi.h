// Building access-control lists from explicit-access entries.
#pragma once

#include <accctrl.h>
#include <windows.h>

extern "C" {

// Builds a new list (freed with LocalFree) from the entries; reports through its result, not the last error.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl);

#ifdef UNICODE
#define SetEntriesInAcl SetEntriesInAclW
#endif

}  // extern "C"
