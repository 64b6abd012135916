// Path helpers that understand the \\?\ and \\?\UNC\ forms; results are HRESULTs.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

#define PATHCCH_NONE 0x00000000
#define PATHCCH_ALLOW_LONG_PATHS 0x00000001
#define PATHCCH_FORCE_ENABLE_LONG_NAME_PROCESS 0x00000002
#define PATHCCH_FORCE_DISABLE_LONG_NAME_PROCESS 0x00000004
#define PATHCCH_DO_NOT_NORMALIZE_SEGMENTS 0x00000008
#define PATHCCH_ENSURE_IS_EXTENDED_LENGTH_PATH 0x00000010
#define PATHCCH_ENSURE_TRAILING_SLASH 0x00000020

#define PATHCCH_MAX_CCH 0x8000
#define PATHCCH_E_FILENAME_TOO_LONG HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)

// Joins the two paths (a fully qualified pszMore replaces pszPathIn, a "\"-rooted one keeps only
// pszPathIn's root) and folds "." and ".." elements. The result is freed with LocalFree.
HRESULT WINAPI PathAllocCombine(PCWSTR pszPathIn, PCWSTR pszMore, ULONG dwFlags, PWSTR* ppszPathOut);
// Removes the last element and the backslash before it; S_FALSE when only a root is left.
HRESULT WINAPI PathCchRemoveFileSpec(PWSTR pszPath, size_t cchPath);

}  // extern "C"
