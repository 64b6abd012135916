// Volumes: every drive letter under the machine root is a volume of its own (Z:, the Linux
// root, is one more), so a path's volume is its drive. The serial number is derived from the
// drive's directory, which keeps it stable for one machine root and different between drives.
// Beside them the plain move and the temporary folder, which belong to the same headers.
#include "internal.h"

#include <cstdlib>
#include <cwchar>
#include <string>

namespace winapi {

namespace {

// The drive root ("X:\") of a path, any long-path prefix taken off; empty when it has none.
std::wstring volumeRootOf(const std::wstring& path)
{
    const std::wstring windows = toWindowsPath(toLinuxPath(path));
    if (windows.size() < 2 || windows[1] != L':')
        return std::wstring();
    return std::wstring(1, upcase(windows[0])) + L":\\";
}

DWORD serialOf(const std::wstring& root)
{
    // FNV-1a over the drive's directory.
    DWORD hash = 2166136261u;
    for (char c : toLinuxPath(root)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

BOOL copyText(const std::wstring& text, LPWSTR buffer, DWORD size)
{
    if (!buffer)
        return TRUE;
    if (text.size() + 1 > size)
        return fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
    wmemcpy(buffer, text.c_str(), text.size() + 1);
    return TRUE;
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength)
{
    if (!lpszFileName || !*lpszFileName || !lpszVolumePathName)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const std::wstring root = volumeRootOf(lpszFileName);
    if (root.empty())
        return fail(ERROR_INVALID_NAME, FALSE);
    return copyText(root, lpszVolumePathName, cchBufferLength);
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize)
{
    // Only a volume's root names it; a path inside it is refused as Windows refuses it.
    const std::wstring given = lpRootPathName ? lpRootPathName : L"";
    const std::wstring root = given.empty() ? volumeRootOf(L".") : volumeRootOf(given);
    std::wstring plain = given.rfind(L"\\\\?\\", 0) == 0 ? given.substr(4) : given;
    if (root.empty() || (!given.empty() && !(plain.size() == 3 && plain[1] == L':' && plain[2] == L'\\')))
        return fail(ERROR_DIR_NOT_ROOT, FALSE);
    if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES)
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    if (!copyText(L"", lpVolumeNameBuffer, nVolumeNameSize) ||
        !copyText(L"NTFS", lpFileSystemNameBuffer, nFileSystemNameSize))
        return FALSE;
    if (lpVolumeSerialNumber)
        *lpVolumeSerialNumber = serialOf(root);
    if (lpMaximumComponentLength)
        *lpMaximumComponentLength = 255;
    if (lpFileSystemFlags)
        *lpFileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
    return TRUE;
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName)
{
    // A plain move may take a file to another volume, as a copy and a delete.
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    // The first of TMP, TEMP and USERPROFILE that is set, else the Windows folder; always with a
    // trailing backslash, in Windows form.
    std::wstring path;
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            path = toWindowsPath(toLinuxPath(fromUtf8(value)));
            break;
        }
    }
    if (path.empty()) {
        wchar_t windows[MAX_PATH + 1] = {};
        const UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
        if (n == 0 || n > MAX_PATH)
            return 0;
        path.assign(windows, n);
    }
    if (path.back() != L'\\')
        path += L'\\';
    if (!lpBuffer || nBufferLength < path.size() + 1)
        return static_cast<DWORD>(path.size() + 1);
    wmemcpy(lpBuffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

}  // extern "C"
