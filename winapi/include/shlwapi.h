// Light-weight shell path helpers: purely textual, no file system access.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// The last component: the text after the last separator ("\", "/" or ":") that is followed
// by more than another separator; the whole path when there is none.
LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);
// The last "." not followed by a backslash or blank, or the terminator when there is none.
LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
void WINAPI PathRemoveExtensionW(LPWSTR pszPath);
// Length of the common leading components of two paths; copies them to achPath when given.
int WINAPI PathCommonPrefixW(LPCWSTR pszFile1, LPCWSTR pszFile2, LPWSTR achPath);
BOOL WINAPI PathIsPrefixW(LPCWSTR pszPrefix, LPCWSTR pszPath);
BOOL WINAPI PathIsUNCW(LPCWSTR pszPath);
// Wraps a path that contains a blank in double quotes, in place, when the result fits MAX_PATH.
BOOL WINAPI PathQuoteSpacesW(LPWSTR lpsz);

}  // extern "C"
