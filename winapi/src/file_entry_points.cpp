// The file calls on handles and paths: pointers, sizes, times, information, attributes, byte-range
// locks, deletes, moves, the file type and the final path.
#include "file_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace winapi {

namespace {

int64_t fileSize(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Moves the pointer; false with the last error set on failure.
bool movePointer(int fd, int64_t distance, DWORD method, int64_t* position)
{
    int64_t base;
    switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = lseek(fd, 0, SEEK_CUR); break;
    case FILE_END: base = fileSize(fd); break;
    default: return fail(ERROR_INVALID_PARAMETER, false);
    }
    if (base < 0)
        return failWithErrno();
    int64_t target;
    if (__builtin_add_overflow(base, distance, &target))
        return fail(ERROR_INVALID_PARAMETER, false);
    if (target < 0)
        return fail(ERROR_NEGATIVE_SEEK, false);
    if (lseek(fd, target, SEEK_SET) < 0)
        return failWithErrno();
    *position = target;
    return true;
}

// Wildcards, the other characters no file name may hold, and a colon past the drive make the name
// itself invalid (ERROR_INVALID_NAME), before any directory is looked at.
bool hasInvalidNameCharacter(const std::wstring& path)
{
    std::wstring rest = path;
    for (const wchar_t* prefix : {L"\\\\?\\", L"\\\\.\\", L"\\??\\"})
        if (rest.rfind(prefix, 0) == 0) {
            rest = rest.substr(4);
            break;
        }
    for (size_t i = 0; i < rest.size(); ++i) {
        const wchar_t c = rest[i];
        if (c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|' || (c > 0 && c < 32))
            return true;
        if (c == L':' && i != 1)
            return true;
    }
    return false;
}

// The drive letter of a Windows path (after a long-path prefix), or 0 for none.
wchar_t driveOf(const std::wstring& path)
{
    std::wstring rest = path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path;
    if (rest.size() >= 2 && rest[1] == L':')
        return upcase(rest[0]);
    return 0;
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return INVALID_SET_FILE_POINTER;
    int64_t distance =
        lpDistanceToMoveHigh
            ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                   static_cast<uint32_t>(lDistanceToMove))
            : static_cast<int64_t>(lDistanceToMove);
    int64_t start = lseek(file->fd(), 0, SEEK_CUR);
    int64_t position = 0;
    if (!movePointer(file->fd(), distance, dwMoveMethod, &position))
        return INVALID_SET_FILE_POINTER;
    if (!lpDistanceToMoveHigh && position > 0xFFFFFFFFLL) {
        // Without a high part the new position must fit in 32 bits: the pointer stays where it was.
        lseek(file->fd(), start, SEEK_SET);
        return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    }
    if (lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    // A position whose low part is INVALID_SET_FILE_POINTER is told from a failure by a cleared error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    int64_t position = 0;
    if (!movePointer(file->fd(), liDistanceToMove.QuadPart, dwMoveMethod, &position))
        return FALSE;
    if (lpNewFilePointer)
        lpNewFilePointer->QuadPart = position;
    return TRUE;
}

// The file ends at the pointer; a handle opened without write access cannot move its end.
BOOL WINAPI SetEndOfFile(HANDLE hFile)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    const off_t position = lseek(file->fd(), 0, SEEK_CUR);
    if (position < 0)
        return failWithErrno();
    if (ftruncate(file->fd(), position) != 0)
        return fail(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : errnoToWin32(errno), FALSE);
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return INVALID_FILE_SIZE;
    int64_t size = fileSize(file->fd());
    if (size < 0) {
        failWithErrno();
        return INVALID_FILE_SIZE;
    }
    if (lpFileSizeHigh)
        *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    int64_t size = fileSize(file->fd());
    if (size < 0)
        return failWithErrno();
    if (lpFileSize)
        lpFileSize->QuadPart = size;
    return TRUE;
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    struct stat st;
    if (fstat(file->fd(), &st) != 0)
        return failWithErrno();
    if (lpCreationTime)
        *lpCreationTime = creationTimeOf(file->fd(), "", AT_EMPTY_PATH, st);
    if (lpLastAccessTime)
        *lpLastAccessTime = toFileTime(st.st_atim);
    if (lpLastWriteTime)
        *lpLastWriteTime = toFileTime(st.st_mtim);
    return TRUE;
}

// The volume serial number is the device number and the file index the inode: together they name
// one file, as they do on Windows.
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    if (!lpFileInformation)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // One call for all of it: callers ask this once per use to tell whether a path still names the file.
    struct statx sx;
    if (statx(file->fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return failWithErrno();
    struct stat st {};
    st.st_mode = sx.stx_mode;
    const auto size = static_cast<uint64_t>(sx.stx_size);
    const auto index = static_cast<uint64_t>(sx.stx_ino);
    const uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    const auto fileTime = [](const struct statx_timestamp& t) { return toFileTime(timespec{t.tv_sec, t.tv_nsec}); };
    *lpFileInformation = BY_HANDLE_FILE_INFORMATION{};
    // A link cannot be opened here, so only a marked reparse point shows.
    lpFileInformation->dwFileAttributes =
        attributesOf(st) | (reparseTag(file->fd()) ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
    lpFileInformation->ftCreationTime = fileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    lpFileInformation->ftLastAccessTime = fileTime(sx.stx_atime);
    lpFileInformation->ftLastWriteTime = fileTime(sx.stx_mtime);
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    lpFileInformation->nFileSizeLow = static_cast<DWORD>(size);
    lpFileInformation->nNumberOfLinks = sx.stx_nlink;
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

// The standard information (sizes, links, and whether the file is deleted: a Linux file unlinked
// while open has no links left, as a Windows file whose deletion waits for its handles), and the
// attributes with the reparse tag.
BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                         LPVOID lpFileInformation, DWORD dwBufferSize)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    if (FileInformationClass != FileStandardInfo && FileInformationClass != FileAttributeTagInfo)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const size_t size =
        FileInformationClass == FileStandardInfo ? sizeof(FILE_STANDARD_INFO) : sizeof(FILE_ATTRIBUTE_TAG_INFO);
    if (!lpFileInformation || dwBufferSize < size)
        return fail(ERROR_BAD_LENGTH, FALSE);
    struct stat st;
    if (fstat(file->fd(), &st) != 0)
        return failWithErrno();
    if (FileInformationClass == FileAttributeTagInfo) {
        FILE_ATTRIBUTE_TAG_INFO info{};
        info.ReparseTag = reparseTag(file->fd());
        info.FileAttributes = attributesOf(st) | (info.ReparseTag ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
        *static_cast<FILE_ATTRIBUTE_TAG_INFO*>(lpFileInformation) = info;
        return TRUE;
    }
    FILE_STANDARD_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
    info.EndOfFile.QuadPart = st.st_size;
    info.NumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info.DeletePending = st.st_nlink == 0;
    info.Directory = S_ISDIR(st.st_mode);
    *static_cast<FILE_STANDARD_INFO*>(lpFileInformation) = info;
    return TRUE;
}

BOOL WINAPI WinapiGetFileInformationByPath(LPCWSTR lpFileName, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    if (!lpFileName || !lpFileInformation)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const std::string path = toLinuxPath(lpFileName);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    const auto size = static_cast<uint64_t>(st.st_size);
    const auto index = static_cast<uint64_t>(st.st_ino);
    const auto device = static_cast<uint64_t>(st.st_dev);
    *lpFileInformation = BY_HANDLE_FILE_INFORMATION{};
    lpFileInformation->dwFileAttributes = attributesOf(st);
    lpFileInformation->ftCreationTime = toFileTime(st.st_mtim);
    lpFileInformation->ftLastAccessTime = toFileTime(st.st_atim);
    lpFileInformation->ftLastWriteTime = toFileTime(st.st_mtim);
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    lpFileInformation->nFileSizeLow = static_cast<DWORD>(size);
    lpFileInformation->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

BOOL WINAPI WinapiSetReparseTag(LPCWSTR lpFileName, DWORD dwReparseTag)
{
    if (!lpFileName || !*lpFileName || IsReparseTagNameSurrogate(dwReparseTag))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const std::string path = withoutTrailingSlash(toLinuxPath(lpFileName));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    if (S_ISLNK(st.st_mode))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!setReparseTag(path, dwReparseTag))
        return failWithErrno();
    return TRUE;
}

BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                        const FILETIME* lpLastWriteTime)
{
    // Linux cannot set a creation time: that part is accepted and left as it is.
    (void)lpCreationTime;
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    // A null pointer or a zero time leaves that time unchanged.
    auto pick = [](const FILETIME* time) {
        struct timespec result {};
        result.tv_nsec = UTIME_OMIT;
        bool given = time && (time->dwLowDateTime || time->dwHighDateTime) &&
                     !(time->dwLowDateTime == 0xFFFFFFFFu && time->dwHighDateTime == 0xFFFFFFFFu);
        return given ? toTimespec(*time) : result;
    };
    struct timespec times[2] = {pick(lpLastAccessTime), pick(lpLastWriteTime)};
    if (futimens(file->fd(), times) != 0)
        return failWithErrno();
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName)
{
    if (!lpFileName || !*lpFileName)
        return fail(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
    if (hasInvalidNameCharacter(lpFileName))
        return fail(ERROR_INVALID_NAME, INVALID_FILE_ATTRIBUTES);
    std::string path = toLinuxPath(lpFileName);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A link whose target is gone is still an entry: a reparse point.
        struct stat link;
        if (lstat(withoutTrailingSlash(path).c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
        // A file standing where a directory should be is a missing path to Windows.
        const DWORD error = errno == ENOENT    ? missingPathError(path)
                            : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                               : errnoToWin32(errno);
        return fail(error, INVALID_FILE_ATTRIBUTES);
    }
    const DWORD reparse = reparseTag(path) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
    return attributesOf(st) | reparse | hiddenAttribute(withoutTrailingSlash(path));
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    if (!lpFileName || !*lpFileName)
        return fail(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER, FALSE);
    std::string path = toLinuxPath(lpFileName);
    struct stat st;
    if (lstat(withoutTrailingSlash(path).c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    // The read-only attribute of files and the hidden attribute are kept; the others have no Linux
    // counterpart. A link has its own attributes: its target is never changed through it.
    if (S_ISLNK(st.st_mode))
        return TRUE;
    const bool hidden = (dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    if ((hiddenAttribute(path) != 0) != hidden && !setHiddenAttribute(withoutTrailingSlash(path), hidden))
        return failWithErrno();
    if (!S_ISREG(st.st_mode))
        return TRUE;
    mode_t wanted = readOnlyMode(st, (dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
    if (wanted != (st.st_mode & 07777) && chmod(path.c_str(), wanted) != 0)
        return failWithErrno();
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName)
{
    if (!lpFileName || !*lpFileName)
        return fail(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER, FALSE);
    std::string path = toLinuxPath(lpFileName);
    struct stat st;
    if (lstat(withoutTrailingSlash(path).c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingPathError(path) : errnoToWin32(errno), FALSE);
    if (S_ISLNK(st.st_mode)) {
        // The link goes, never its target; a link to a directory is removed as a directory.
        struct stat target;
        if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return fail(ERROR_ACCESS_DENIED, FALSE);
        if (unlink(withoutTrailingSlash(path).c_str()) != 0)
            return failWithErrno();
        return TRUE;
    }
    if (S_ISDIR(st.st_mode) || readOnly(st))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    // Deleting opens the file for DELETE sharing everything: a handle that denies delete blocks it.
    DWORD error = ERROR_SUCCESS;
    auto share = ShareRecord::acquire(st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &error);
    if (error != ERROR_SUCCESS)
        return fail(error, FALSE);
    if (unlink(path.c_str()) != 0)
        return failWithErrno();
    return TRUE;
}

BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD /*dwReserved*/, DWORD nNumberOfBytesToLockLow,
                       DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    if (!lpOverlapped)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    struct stat st;
    if (fstat(file->fd(), &st) != 0)
        return failWithErrno();
    const uint64_t offset = (static_cast<uint64_t>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset;
    const uint64_t length = (static_cast<uint64_t>(nNumberOfBytesToLockHigh) << 32) | nNumberOfBytesToLockLow;
    const DWORD error = file->locks()->lock(st, offset, length, (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0,
                                            !(dwFlags & LOCKFILE_FAIL_IMMEDIATELY));
    if (error != ERROR_SUCCESS)
        return fail(error, FALSE);
    return TRUE;
}

BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD /*dwReserved*/, DWORD nNumberOfBytesToUnlockLow,
                         DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    if (!lpOverlapped)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    const uint64_t offset = (static_cast<uint64_t>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset;
    const uint64_t length = (static_cast<uint64_t>(nNumberOfBytesToUnlockHigh) << 32) | nNumberOfBytesToUnlockLow;
    const DWORD error = file->locks()->unlock(offset, length);
    if (error != ERROR_SUCCESS)
        return fail(error, FALSE);
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    if (!lpExistingFileName || !*lpExistingFileName || !lpNewFileName || !*lpNewFileName)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (hasInvalidNameCharacter(lpExistingFileName) || hasInvalidNameCharacter(lpNewFileName))
        return fail(ERROR_INVALID_NAME, FALSE);
    const std::string source = withoutTrailingSlash(toLinuxPath(lpExistingFileName));
    const std::string target = withoutTrailingSlash(toLinuxPath(lpNewFileName));
    struct stat from;
    if (lstat(source.c_str(), &from) != 0)
        return fail(errno == ENOENT ? missingPathError(source) : errnoToWin32(errno), FALSE);
    // Two drive letters are two volumes, whatever directories stand behind them here.
    const wchar_t sourceDrive = driveOf(lpExistingFileName);
    const wchar_t targetDrive = driveOf(lpNewFileName);
    // A file may change volume when copying is allowed (the drives share one Linux file system here,
    // so the rename below does it); a directory never can.
    const bool copyAllowed = (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(from.st_mode);
    if (sourceDrive && targetDrive && sourceDrive != targetDrive && !copyAllowed)
        return fail(ERROR_NOT_SAME_DEVICE, FALSE);
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat to;
    const bool targetExists = lstat(target.c_str(), &to) == 0;
    if (targetExists && !replace)
        return fail(ERROR_ALREADY_EXISTS, FALSE);
    // A link to a folder is a folder to Windows: nothing replaces it. Any other link is replaced
    // itself, never its target.
    struct stat toTarget;
    const bool targetIsFolderLink =
        targetExists && S_ISLNK(to.st_mode) && stat(target.c_str(), &toTarget) == 0 && S_ISDIR(toTarget.st_mode);
    if (targetExists && (S_ISDIR(to.st_mode) || targetIsFolderLink || S_ISDIR(from.st_mode) || readOnly(to)))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    // The move opens the source (and a replaced target) for DELETE sharing everything: a handle
    // elsewhere that does not share delete makes it a sharing violation.
    DWORD error = ERROR_SUCCESS;
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    std::unique_ptr<ShareRecord> sourceShare, targetShare;
    if (!S_ISLNK(from.st_mode)) {
        sourceShare = ShareRecord::acquire(from, DELETE, kShareAll, &error);
        if (error != ERROR_SUCCESS)
            return fail(error, FALSE);
    }
    if (targetExists && !S_ISLNK(to.st_mode)) {
        targetShare = ShareRecord::acquire(to, DELETE, kShareAll, &error);
        if (error != ERROR_SUCCESS)
            return fail(error, FALSE);
    }
    // Never replaces unless asked: a target made meanwhile is not overwritten.
    const int rc = replace ? rename(source.c_str(), target.c_str())
                           : renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        switch (errno) {
        case EEXIST: return fail(ERROR_ALREADY_EXISTS, FALSE);
        case EXDEV: return fail(ERROR_NOT_SAME_DEVICE, FALSE);
        case ENOENT: return fail(ERROR_PATH_NOT_FOUND, FALSE);
        case ENOTEMPTY:
        case EISDIR:
        case ENOTDIR: return fail(ERROR_ACCESS_DENIED, FALSE);
        default: return failWithErrno();
        }
    }
    return TRUE;
}

DWORD WINAPI GetFileType(HANDLE hFile)
{
    auto stream = lookup<Stream>(hFile);
    if (!stream)
        return FILE_TYPE_UNKNOWN;
    SetLastError(ERROR_SUCCESS);
    if (auto file = std::dynamic_pointer_cast<FileObject>(stream)) {
        // A file reopened from another process's descriptor may be a pipe or a device.
        struct stat st;
        if (fstat(file->fd(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
            return FILE_TYPE_DISK;
        return S_ISCHR(st.st_mode) ? FILE_TYPE_CHAR : FILE_TYPE_PIPE;
    }
    // Pipe ends can be waited on; the standard streams of the console cannot.
    return std::dynamic_pointer_cast<Waitable>(stream) ? FILE_TYPE_PIPE : FILE_TYPE_CHAR;
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags)
{
    if (dwFlags != 0)
        return fail(ERROR_INVALID_PARAMETER, 0u);
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", file->fd());
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n < 0)
        return failWithErrno();
    target.resize(static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    const std::wstring path = L"\\\\?\\" + toWindowsPath(target);
    if (!lpszFilePath || cchFilePath < path.size() + 1)
        return static_cast<DWORD>(path.size() + 1);
    std::copy(path.begin(), path.end(), lpszFilePath);
    lpszFilePath[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

}  // extern "C"
