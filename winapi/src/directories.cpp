// Directories: creation, removal, the current directory and the system folders.
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

const wchar_t kWindowsDirectory[] = L"C:\\Windows";
const wchar_t kSystemDirectory[] = L"C:\\Windows\\system32";

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Copies a text into a caller's buffer with the usual contract: the characters copied without the
// terminator, or the size needed with it when the buffer is too small.
DWORD copyOut(const std::wstring& text, LPWSTR buffer, DWORD size)
{
    DWORD needed = static_cast<DWORD>(text.size()) + 1;
    if (!buffer || size < needed)
        return needed;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return needed - 1;
}

UINT folder(const wchar_t* path, LPWSTR buffer, UINT size)
{
    // Mapping the path makes sure a fresh machine root has the folder.
    toLinuxPath(path);
    return copyOut(path, buffer, size);
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    if (!lpPathName || !*lpPathName)
        return fail(lpPathName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER, FALSE);
    std::string path = withoutTrailingSlashes(toLinuxPath(lpPathName));
    // A drive's root is the volume itself: it cannot be made, only be missing.
    if (isDriveRoot(path)) {
        struct stat st;
        return fail(stat(path.c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND, FALSE);
    }
    // A Linux mode cannot hold a Windows list's per-account entries: a directory made with a list of
    // its own is never left open for every account to write, whatever the list grants.
    const bool ownList = lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor;
    const mode_t mode = grantsOnlyAdministrators(lpSecurityAttributes) ? 0700 : ownList ? 0755 : 0777;
    if (mkdir(path.c_str(), mode) != 0) {
        switch (errno) {
        case EEXIST: return fail(ERROR_ALREADY_EXISTS, FALSE);
        case ENOENT:
        case ENOTDIR: return fail(ERROR_PATH_NOT_FOUND, FALSE);
        default: return failWithErrno();
        }
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName)
{
    if (!lpPathName || !*lpPathName)
        return fail(lpPathName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER, FALSE);
    std::string path = withoutTrailingSlashes(toLinuxPath(lpPathName));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    if (S_ISLNK(st.st_mode)) {
        // A link to a directory is removed as a directory would be: the link goes, its target stays.
        struct stat target;
        if (stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
            return fail(ERROR_DIRECTORY, FALSE);
        if (unlink(path.c_str()) != 0)
            return failWithErrno();
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY, FALSE);
    if (isDriveRoot(path))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    DWORD error = ERROR_SUCCESS;
    auto share = ShareRecord::acquire(st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &error);
    if (error != ERROR_SUCCESS)
        return fail(error, FALSE);
    if (rmdir(path.c_str()) != 0)
        return fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : errnoToWin32(errno), FALSE);
    return TRUE;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE)
            return fail(errnoToWin32(errno), 0u);
        buffer.resize(buffer.size() * 2);
    }
    return copyOut(toWindowsPath(buffer.data()), lpBuffer, nBufferLength);
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    if (!lpPathName || !*lpPathName)
        return fail(lpPathName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER, FALSE);
    std::string path = withoutTrailingSlashes(toLinuxPath(lpPathName));
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY, FALSE);
    if (chdir(path.c_str()) != 0)
        return failWithErrno();
    return TRUE;
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) { return folder(kSystemDirectory, lpBuffer, uSize); }

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) { return folder(kWindowsDirectory, lpBuffer, uSize); }

}  // extern "C"
