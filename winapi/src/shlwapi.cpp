#include "internal.h"

#include <shlwapi.h>

#include <cwchar>

namespace {

bool isSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

extern "C" {

LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath)
{
    if (!pszPath)
        return nullptr;
    LPCWSTR name = pszPath;
    for (LPCWSTR p = pszPath; *p; ++p) {
        // A separator at the end or before another separator starts no name: "C:\a\" names "a\".
        if ((isSlash(*p) || *p == L':') && p[1] && !isSlash(p[1]))
            name = p + 1;
    }
    return const_cast<LPWSTR>(name);
}

LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath)
{
    if (!pszPath)
        return nullptr;
    LPCWSTR dot = nullptr;
    LPCWSTR p = pszPath;
    for (; *p; ++p) {
        if (*p == L'.')
            dot = p;
        else if (*p == L'\\' || *p == L' ')
            dot = nullptr;
    }
    return const_cast<LPWSTR>(dot ? dot : p);
}

void WINAPI PathRemoveExtensionW(LPWSTR pszPath)
{
    if (pszPath)
        *PathFindExtensionW(pszPath) = L'\0';
}

BOOL WINAPI PathIsUNCW(LPCWSTR pszPath) { return pszPath && pszPath[0] == L'\\' && pszPath[1] == L'\\'; }

int WINAPI PathCommonPrefixW(LPCWSTR pszFile1, LPCWSTR pszFile2, LPWSTR achPath)
{
    if (achPath)
        *achPath = L'\0';
    if (!pszFile1 || !pszFile2)
        return 0;
    // A UNC name shares nothing with a path of another kind.
    bool unc = PathIsUNCW(pszFile1);
    if (unc != static_cast<bool>(PathIsUNCW(pszFile2)))
        return 0;
    size_t start = unc ? 2 : 0;
    size_t length = 0;
    for (size_t i = start;; ++i) {
        wchar_t a = pszFile1[i];
        wchar_t b = pszFile2[i];
        // Only whole components count: both paths must end or reach a backslash here.
        if ((a == L'\0' || a == L'\\') && (b == L'\0' || b == L'\\'))
            length = i;
        if (a == L'\0' || winapi::upcase(a) != winapi::upcase(b))
            break;
    }
    // The root of a drive keeps its backslash ("C:\"); the system applies this to any length of 2.
    if (length == 2)
        ++length;
    if (achPath) {
        wmemcpy(achPath, pszFile1, length);
        achPath[length] = L'\0';
    }
    return static_cast<int>(length);
}

BOOL WINAPI PathIsPrefixW(LPCWSTR pszPrefix, LPCWSTR pszPath)
{
    if (!pszPrefix || !pszPath)
        return FALSE;
    return static_cast<size_t>(PathCommonPrefixW(pszPrefix, pszPath, nullptr)) == wcslen(pszPrefix);
}

BOOL WINAPI PathQuoteSpacesW(LPWSTR lpsz)
{
    if (!lpsz || !wcschr(lpsz, L' '))
        return FALSE;
    size_t length = wcslen(lpsz);
    // The caller's buffer holds MAX_PATH characters: the quoted text and its terminator must fit.
    if (length + 3 >= MAX_PATH)
        return FALSE;
    wmemmove(lpsz + 1, lpsz, length);
    lpsz[0] = L'"';
    lpsz[length + 1] = L'"';
    lpsz[length + 2] = L'\0';
    return TRUE;
}

}  // extern "C"
