// SIDs in their string form, S-R-I-S-S...
#pragma once

#include <windows.h>

extern "C" {

// The text is freed with LocalFree.
BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
// The SID is freed with LocalFree. Besides the S-1-... form, the two-letter aliases of the
// well-known groups are read ("BA", "BU", "BG", "WD", "SY").
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);

#ifdef UNICODE
#define ConvertSidToStringSid ConvertSidToStringSidW
#define ConvertStringSidToSid ConvertStringSidToSidW
#endif

}  // extern "C"
