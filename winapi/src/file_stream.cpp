// The file stream: the object behind a file handle with its reads and writes, and CreateFileW's
// file side, which opens the Linux file and registers the open's share mode.
#include "file_stream.h"
#include "security_internal.h"
#include "unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi {

// A plain read uses the descriptor's own position. A request with an OVERLAPPED reads at its
// offset and records its outcome there through complete, so failures after the two checks below
// reach both the OVERLAPPED and the last error.
BOOL FileObject::read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
{
    // Directory handles exist, since openLinuxFile allows them with FILE_FLAG_BACKUP_SEMANTICS,
    // but they carry no byte stream.
    if (directory_)
        return fail(ERROR_INVALID_FUNCTION, FALSE);
    if (!(access_ & kReadRights))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    ssize_t n;
    if (overlapped) {
        off_t offset = offsetOf(overlapped);
        do {
            n = pread(fd_.get(), buffer, size, offset);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return complete(overlapped, errnoToWin32(errno), 0);
        // A positioned read at the end of the file reports it; a plain one just reads nothing.
        if (n == 0 && size > 0)
            return complete(overlapped, ERROR_HANDLE_EOF, 0);
        // pread leaves the descriptor's position alone, so it is moved by hand: 100 bytes read at
        // offset 4096 leave the pointer at 4196.
        movePointerAfter(offset + n);
    } else {
        do {
            n = ::read(fd_.get(), buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return failWithErrno();
    }
    // At the end of the file a plain read arrives here with n at 0, so the caller sees TRUE and a
    // count of zero.
    if (transferred)
        *transferred = static_cast<DWORD>(n);
    return overlapped ? complete(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n)) : TRUE;
}

BOOL FileObject::write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
{
    if (directory_)
        return fail(ERROR_INVALID_FUNCTION, FALSE);
    if (!(access_ & kWriteRights))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    const char* data = static_cast<const char*>(buffer);
    DWORD done = 0;
    // An append-only handle always writes at the end (O_APPEND), whatever offset is asked for.
    bool positioned = overlapped && (access_ & kWriteRights) != FILE_APPEND_DATA;
    off_t offset = 0;
    if (positioned) {
        // Both halves all ones ask for a write at the end of the file. offsetOf would turn them
        // into -1, which pwrite rejects, so the size is taken instead.
        if (overlapped->Offset == 0xFFFFFFFFu && overlapped->OffsetHigh == 0xFFFFFFFFu) {
            struct stat st;
            if (fstat(fd_.get(), &st) != 0)
                return complete(overlapped, errnoToWin32(errno), 0);
            offset = st.st_size;
        } else {
            offset = offsetOf(overlapped);
        }
    }
    // Linux may accept fewer bytes than asked. If 4096 of 10000 are taken, the next round sends
    // the other 5904 from data + 4096, at offset + 4096 when positioned. A size of zero skips the
    // loop and succeeds.
    while (done < size) {
        ssize_t n = positioned ? pwrite(fd_.get(), data + done, size - done, offset + done)
                               : ::write(fd_.get(), data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of zero sets no errno, so it gets an error of its own; without this exit the
        // loop would never advance.
        if (n <= 0) {
            DWORD error = n < 0 ? errnoToWin32(errno) : ERROR_DISK_FULL;
            return overlapped ? complete(overlapped, error, 0) : fail(error, FALSE);
        }
        done += static_cast<DWORD>(n);
    }
    if (positioned)
        movePointerAfter(offset + done);
    if (transferred)
        *transferred = done;
    return overlapped ? complete(overlapped, ERROR_SUCCESS, done) : TRUE;
}

BOOL FileObject::flush()
{
    // fsync answers EINVAL for descriptors that cannot be synchronised, such as pipes; there is
    // nothing to flush, so that counts as success.
    if (fsync(fd_.get()) != 0 && errno != EINVAL)
        return failWithErrno();
    return TRUE;
}

off_t FileObject::offsetOf(const OVERLAPPED* overlapped)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. OffsetHigh 1 with Offset 16 gives 4294967312.
    return static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
}

// A synchronous handle's file pointer follows a positioned request; an overlapped handle has none.
void FileObject::movePointerAfter(off_t end)
{
    if (!overlapped_)
        lseek(fd_.get(), end, SEEK_SET);
}

// Requests complete at once: the OVERLAPPED carries the result that GetOverlappedResult reports.
BOOL FileObject::complete(OVERLAPPED* overlapped, DWORD error, DWORD transferred)
{
    overlapped->Internal = error;
    overlapped->InternalHigh = transferred;
    if (error != ERROR_SUCCESS)
        return fail(error, FALSE);
    return TRUE;
}

namespace {

// An access mask with neither read nor write rights still opens O_RDONLY, since Linux needs some
// mode; read and write therefore test access_ themselves instead of relying on the descriptor.
int openFlagsFor(DWORD access)
{
    int flags = O_CLOEXEC;
    bool reads = access & kReadRights;
    bool writes = access & kWriteRights;
    flags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    // The equality holds only when appending is the sole write right. FileObject::write makes the
    // same test to ignore offsets, so the two must change together.
    if ((access & kWriteRights) == FILE_APPEND_DATA)
        flags |= O_APPEND;
    return flags;
}

// Opens the Linux file behind a Windows open; the returned descriptor is not yet checked for sharing.
// On success *created tells whether this call made the file.
int openLinuxFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags, bool ownerOnly, bool* created,
                  bool* existed, DWORD* error)
{
    // FILE_FLAG_OPEN_REPARSE_POINT: a link at the path is the file itself, never its target. Linux
    // cannot open a link for reading or writing, so such an open fails instead of following it.
    const bool noFollow = flags & FILE_FLAG_OPEN_REPARSE_POINT;
    const int linkFlags = noFollow ? O_NOFOLLOW : 0;
    // Looking at the path and opening it are separate steps, and another process can act between
    // them. When the open contradicts the look, the decision starts afresh, at most eight times,
    // and then ends as a sharing violation.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st;
        *created = false;
        *existed = (noFollow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0;
        if (!*existed && errno != ENOENT) {
            *error = errnoToWin32(errno);
            return -1;
        }
        if (*existed && S_ISDIR(st.st_mode)) {
            if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS ||
                disposition == TRUNCATE_EXISTING) {
                *error = ERROR_ACCESS_DENIED;
                return -1;
            }
            if (disposition == CREATE_NEW) {
                *error = ERROR_FILE_EXISTS;
                return -1;
            }
            // Linux refuses to open a directory for writing, so the requested access plays no part
            // in the flags here.
            int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                *error = errnoToWin32(errno);
            return fd;
        }
        if (*existed) {
            if (disposition == CREATE_NEW) {
                *error = ERROR_FILE_EXISTS;
                return -1;
            }
            bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
            // The mode bits are tested here because the open below would not catch every case:
            // root passes them, and a truncating request with read access alone would open
            // normally.
            if (readOnly(st) && ((access & kWriteRights) || truncates)) {
                *error = ERROR_ACCESS_DENIED;
                return -1;
            }
            // Only the lstat branch can report a link, so this applies to
            // FILE_FLAG_OPEN_REPARSE_POINT opens.
            if (S_ISLNK(st.st_mode)) {
                *error = ERROR_CANT_ACCESS_FILE;
                return -1;
            }
            // No O_TRUNC here, even for CREATE_ALWAYS: openFile empties the file once sharing is
            // settled.
            int fd = open(path.c_str(), openFlagsFor(access) | linkFlags);
            if (fd >= 0)
                return fd;
            if (errno == ENOENT)
                continue;  // removed meanwhile: decide again
            if (errno == ELOOP) {
                *error = ERROR_CANT_ACCESS_FILE;  // a link planted meanwhile
                return -1;
            }
            *error = errnoToWin32(errno);
            return -1;
        }
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            *error = missingPathError(path);
            return -1;
        }
        // The mode governs later opens, so the creating handle can still write to a read-only
        // file. With ownerOnly, 0666 becomes 0600 and 0444 becomes 0400, before the umask applies.
        mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        if (ownerOnly)
            mode &= 0700;
        // O_EXCL makes the open fail if the file has appeared since the look, so created is true
        // only for a file made by this very call.
        int fd = open(path.c_str(), openFlagsFor(access) | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno == EEXIST)
            continue;  // created meanwhile: decide again
        *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToWin32(errno);
        return -1;
    }
    *error = ERROR_SHARING_VIOLATION;
    return -1;
}

}  // namespace

// The order matters: open, access check, share registration, and only then truncation, so a
// refused open leaves existing content untouched.
HANDLE openFile(const std::wstring& path, DWORD desiredAccess, DWORD shareMode,
                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes)
{
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::string linuxPath = toLinuxPath(path);
    DWORD access = mapFileAccess(desiredAccess);

    bool created = false;
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    UniqueFd fd(openLinuxFile(linuxPath, access, creationDisposition, flagsAndAttributes,
                              grantsOnlyAdministrators(securityAttributes), &created, &existed, &error));
    if (!fd)
        return fail(error, INVALID_HANDLE_VALUE);

    // A file made by this call skips the check. The check receives the caller's original access
    // mask, not the mapped one used elsewhere here.
    if (existed && !created)
        if (DWORD denied = checkFileOpen(linuxPath, desiredAccess, flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))
            return fail(denied, INVALID_HANDLE_VALUE);
    struct stat st;
    // The descriptor is examined rather than the path, so the share record belongs to the file
    // actually opened even if the name now points elsewhere.
    if (fstat(fd.get(), &st) != 0)
        return fail(errnoToWin32(errno), INVALID_HANDLE_VALUE);
    bool directory = S_ISDIR(st.st_mode);
    auto share = ShareRecord::acquire(st, access, shareMode, &error);
    if (error != ERROR_SUCCESS)
        return fail(error, INVALID_HANDLE_VALUE);
    // Truncation waits for the sharing check: a file that others deny writing keeps its content.
    bool replaces =
        existed && !directory && (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING);
    if (replaces && ftruncate(fd.get(), 0) != 0)
        return fail(errnoToWin32(errno), INVALID_HANDLE_VALUE);
    // This follows the truncation, and the open descriptor keeps its write access whatever the new
    // mode says.
    if (replaces && creationDisposition == CREATE_ALWAYS && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY))
        fchmod(fd.get(), readOnlyMode(st, true));

    bool inheritable = securityAttributes && securityAttributes->bInheritHandle;
    auto object = std::make_shared<FileObject>(fd.release(), access, directory,
                                               (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, std::move(share));
    HANDLE handle = insertHandle(std::move(object), inheritable);
    bool reportsExisting = existed && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS);
    // The last error is set on success too: CREATE_ALWAYS over an existing file returns a valid
    // handle with ERROR_ALREADY_EXISTS. It comes last so that no earlier call can overwrite it.
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Wraps a descriptor that did not come from openFile: it gets an access mask of 0 and no share
// record, and a failed fstat counts as not a directory.
HANDLE insertForeignFile(UniqueFd fd)
{
    struct stat st;
    const bool directory = fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
    return insertHandle(std::make_shared<FileObject>(fd.release(), 0, directory, false, nullptr), false);
}

}  // namespace winapi
