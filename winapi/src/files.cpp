// Files: CreateFileW's file side, the file stream, pointers, sizes, times, attributes and deletion.
#include "files.h"
#include "unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <ctime>
#include <unistd.h>

namespace winapi {

namespace {

constexpr DWORD kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100-ns units since 1601

// ---- share records ----

// One byte per fact in the record file: a guard held while a handle checks and registers, then for
// each kind of access one byte held by the handles that have it and one by the handles that deny it.
constexpr off_t kGuard = 0;
constexpr off_t kHas = 1;   // + 0 read, 1 write, 2 delete
constexpr off_t kDeny = 4;  // + 0 read, 1 write, 2 delete
constexpr off_t kFirstFact = 1;
constexpr off_t kFactCount = 6;

struct Kind {
    DWORD rights;
    DWORD shareFlag;
};
constexpr Kind kKinds[3] = {
    {kReadRights, FILE_SHARE_READ},
    {kWriteRights, FILE_SHARE_WRITE},
    {DELETE, FILE_SHARE_DELETE},
};

int lockBytes(int fd, int command, short type, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int rc;
    do {
        rc = fcntl(fd, command, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// True when a handle other than this record's holds any lock in the range.
bool heldByOthers(int fd, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return true;
    return lock.l_type != F_UNLCK;
}

std::string recordDirectory() { return machineRoot() + "/share"; }

std::string recordPath(const struct stat& file)
{
    char name[64];
    snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(file.st_dev),
             static_cast<unsigned long long>(file.st_ino));
    return recordDirectory() + name;
}

bool makeDirectories(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    return makeDirectories(path.substr(0, slash)) && (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the record file and takes its guard. A record that its last handle removed while this one
// waited for the guard is left for a fresh one.
int openGuardedRecord(const std::string& path)
{
    for (;;) {
        UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd && errno == ENOENT && makeDirectories(recordDirectory()))
            fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd)
            return -1;
        if (lockBytes(fd.get(), F_OFD_SETLKW, F_WRLCK, kGuard, 1) != 0) {
            int saved = errno;
            fd.reset();
            errno = saved;
            return -1;
        }
        struct stat opened, current;
        if (fstat(fd.get(), &opened) == 0 && stat(path.c_str(), &current) == 0 && sameFile(opened, current))
            return fd.release();
    }
}

// Record files stay after their last handle, so that an open costs no create and delete. A record
// that no handle holds any more (its handles closed, or their processes died) is stale: a sweep
// removes it as the last handle once did, under its guard, so an opener that waited for the guard
// sees the change and starts over.
void sweepStaleRecords()
{
    const std::string directory = recordDirectory();
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = directory + "/" + entry->d_name;
        UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        // A guard held elsewhere means an open or a sweep is at work on it: left for the next sweep.
        if (!fd || lockBytes(fd.get(), F_OFD_SETLK, F_WRLCK, kGuard, 1) != 0)
            continue;
        struct stat opened, current;
        if (!heldByOthers(fd.get(), kFirstFact, kFactCount) && fstat(fd.get(), &opened) == 0 &&
            stat(path.c_str(), &current) == 0 && sameFile(opened, current))
            unlink(path.c_str());
    }
    closedir(dir);
}

// The time stamp of the last sweep, kept in the record folder.
std::string sweepStampPath() { return recordDirectory() + "/.swept"; }

// A process sweeps on its first open when the machine's last sweep is an hour old, and after every
// 4096 opens of its own: the folder stays small without a cost on every open.
void sweepWhenDue()
{
    constexpr uint32_t kOpensPerSweep = 4096;
    constexpr time_t kSweepInterval = 3600;
    static std::atomic<uint32_t> opens{0};
    const uint32_t count = opens.fetch_add(1, std::memory_order_relaxed);
    if (count % kOpensPerSweep != 0)
        return;
    const std::string stamp = sweepStampPath();
    struct stat st;
    if (count == 0 && stat(stamp.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < kSweepInterval)
        return;
    UniqueFd touched(open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!touched)
        return;
    futimens(touched.get(), nullptr);
    sweepStaleRecords();
}

// ---- byte-range locks ----

// The byte-range locks of one handle. Windows locks belong to the handle and bind every other
// handle, in any process. An exclusive OFD lock needs a descriptor open for writing, which a
// read-only handle lacks, so each handle locks the same ranges on a lock file of the file's own
// under the machine root, through a description of its own.
class ByteLocks {
public:
    DWORD lock(const struct stat& file, uint64_t offset, uint64_t length, bool exclusive, bool wait)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& range : held_)
            if (offset < range.first + range.second && range.first < offset + length)
                return ERROR_LOCK_VIOLATION;
        if (!fd_) {
            std::string path = lockPath(file);
            fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
            if (!fd_ && errno == ENOENT && makeDirectories(machineRoot() + "/locks"))
                fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
            if (!fd_)
                return errnoToWin32(errno);
        }
        off_t start, span;
        toLinuxRange(offset, length, &start, &span);
        if (lockBytes(fd_.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, exclusive ? F_WRLCK : F_RDLCK, start, span) != 0)
            return errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION : errnoToWin32(errno);
        held_.emplace_back(offset, length);
        return ERROR_SUCCESS;
    }

    DWORD unlock(uint64_t offset, uint64_t length)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find(held_.begin(), held_.end(), std::make_pair(offset, length));
        if (it == held_.end())
            return ERROR_NOT_LOCKED;
        held_.erase(it);
        off_t start, span;
        toLinuxRange(offset, length, &start, &span);
        lockBytes(fd_.get(), F_OFD_SETLK, F_UNLCK, start, span);
        return ERROR_SUCCESS;
    }

private:
    static std::string lockPath(const struct stat& file)
    {
        char name[64];
        snprintf(name, sizeof name, "/locks/%llx-%llx", static_cast<unsigned long long>(file.st_dev),
                 static_cast<unsigned long long>(file.st_ino));
        return machineRoot() + name;
    }

    // Windows ranges are unsigned 64-bit; one that reaches past what off_t holds runs to the end.
    static void toLinuxRange(uint64_t offset, uint64_t length, off_t* start, off_t* span)
    {
        constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
        *start = static_cast<off_t>(std::min(offset, kMax));
        *span = (length > kMax - std::min(offset, kMax)) ? 0 : static_cast<off_t>(length);
    }

    std::mutex mutex_;
    UniqueFd fd_;
    std::vector<std::pair<uint64_t, uint64_t>> held_;
};

// ---- the file stream ----

class FileObject : public Stream {
public:
    FileObject(int fd, DWORD access, bool directory, bool overlapped, std::unique_ptr<ShareRecord> share)
        : fd_(fd),
          access_(access),
          directory_(directory),
          overlapped_(overlapped),
          share_(std::move(share)),
          locks_(std::make_shared<ByteLocks>())
    {
    }
    int fd() const { return fd_.get(); }
    int childDescriptor() override { return fd_.get(); }
    const std::shared_ptr<ByteLocks>& locks() { return locks_; }

    BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override
    {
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
            movePointerAfter(offset + n);
        } else {
            do {
                n = ::read(fd_.get(), buffer, size);
            } while (n < 0 && errno == EINTR);
            if (n < 0)
                return failWithErrno();
        }
        if (transferred)
            *transferred = static_cast<DWORD>(n);
        return overlapped ? complete(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n)) : TRUE;
    }

    BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override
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
            if (overlapped->Offset == 0xFFFFFFFFu && overlapped->OffsetHigh == 0xFFFFFFFFu) {
                struct stat st;
                if (fstat(fd_.get(), &st) != 0)
                    return complete(overlapped, errnoToWin32(errno), 0);
                offset = st.st_size;
            } else {
                offset = offsetOf(overlapped);
            }
        }
        while (done < size) {
            ssize_t n = positioned ? pwrite(fd_.get(), data + done, size - done, offset + done)
                                   : ::write(fd_.get(), data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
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

    BOOL flush() override
    {
        if (fsync(fd_.get()) != 0 && errno != EINVAL)
            return failWithErrno();
        return TRUE;
    }

private:
    static off_t offsetOf(const OVERLAPPED* overlapped)
    {
        return static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    }

    // A synchronous handle's file pointer follows a positioned request; an overlapped handle has none.
    void movePointerAfter(off_t end)
    {
        if (!overlapped_)
            lseek(fd_.get(), end, SEEK_SET);
    }

    // Requests complete at once: the OVERLAPPED carries the result that GetOverlappedResult reports.
    static BOOL complete(OVERLAPPED* overlapped, DWORD error, DWORD transferred)
    {
        overlapped->Internal = error;
        overlapped->InternalHigh = transferred;
        if (error != ERROR_SUCCESS)
            return fail(error, FALSE);
        return TRUE;
    }

    UniqueFd fd_;
    DWORD access_;
    bool directory_;
    bool overlapped_;
    std::unique_ptr<ShareRecord> share_;
    std::shared_ptr<ByteLocks> locks_;
};

int openFlagsFor(DWORD access)
{
    int flags = O_CLOEXEC;
    bool reads = access & kReadRights;
    bool writes = access & kWriteRights;
    flags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if ((access & kWriteRights) == FILE_APPEND_DATA)
        flags |= O_APPEND;
    return flags;
}

bool readOnly(const struct stat& st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

// The permissions that carry the read-only attribute: none may write, or the owner may.
mode_t readOnlyMode(const struct stat& st, bool on)
{
    mode_t mode = st.st_mode & 07777;
    return on ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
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
            if (readOnly(st) && ((access & kWriteRights) || truncates)) {
                *error = ERROR_ACCESS_DENIED;
                return -1;
            }
            if (S_ISLNK(st.st_mode)) {
                *error = ERROR_CANT_ACCESS_FILE;
                return -1;
            }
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
        mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        if (ownerOnly)
            mode &= 0700;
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

}  // namespace

// ---- share records ----

std::unique_ptr<ShareRecord> ShareRecord::acquire(const struct stat& file, DWORD access, DWORD share, DWORD* error)
{
    *error = ERROR_SUCCESS;
    // Opens for attributes, times or security only take no part in sharing.
    if (!(access & (kReadRights | kWriteRights | DELETE)))
        return nullptr;
    sweepWhenDue();
    std::string path = recordPath(file);
    UniqueFd record(openGuardedRecord(path));
    if (!record) {
        *error = errnoToWin32(errno);
        return nullptr;
    }
    const int fd = record.get();
    bool conflict = false;
    for (off_t k = 0; k < 3; ++k) {
        if ((access & kKinds[k].rights) && heldByOthers(fd, kDeny + k, 1))
            conflict = true;
        if (!(share & kKinds[k].shareFlag) && heldByOthers(fd, kHas + k, 1))
            conflict = true;
    }
    if (!conflict) {
        for (off_t k = 0; k < 3; ++k) {
            if (access & kKinds[k].rights)
                lockBytes(fd, F_OFD_SETLK, F_RDLCK, kHas + k, 1);
            if (!(share & kKinds[k].shareFlag))
                lockBytes(fd, F_OFD_SETLK, F_RDLCK, kDeny + k, 1);
        }
    }
    lockBytes(fd, F_OFD_SETLK, F_UNLCK, kGuard, 1);
    if (conflict) {
        *error = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    return std::unique_ptr<ShareRecord>(new ShareRecord(std::move(record), std::move(path)));
}

// Closing the descriptor releases the handle's facts; the record file stays for the next open.
ShareRecord::~ShareRecord() = default;

// ---- helpers shared with the other file calls ----

DWORD mapFileAccess(DWORD access)
{
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= FILE_GENERIC_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= FILE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool isDriveRoot(const std::string& linuxPath)
{
    std::string path = linuxPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::wstring windows = toWindowsPath(path);
    return windows.size() == 3 && windows[1] == L':' && windows[2] == L'\\';
}

DWORD missingPathError(const std::string& linuxPath)
{
    if (isDriveRoot(linuxPath))
        return ERROR_PATH_NOT_FOUND;
    std::string path = linuxPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD linkAttribute(const std::string& linuxPath)
{
    struct stat st;
    std::string path = linuxPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
}

DWORD attributesOf(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    // Files carry the archive attribute from their creation on, as Windows gives them.
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (readOnly(st))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

FILETIME toFileTime(const struct timespec& time)
{
    int64_t value = kFileTimeOfUnixEpoch + static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100;
    uint64_t bits = value < 0 ? 0 : static_cast<uint64_t>(value);
    return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

struct timespec toTimespec(const FILETIME& time)
{
    int64_t value = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
                    kFileTimeOfUnixEpoch;
    struct timespec result {};
    result.tv_sec = static_cast<time_t>(value / 10000000LL);
    int64_t rest = value % 10000000LL;
    if (rest < 0) {
        rest += 10000000LL;
        --result.tv_sec;
    }
    result.tv_nsec = static_cast<long>(rest * 100);
    return result;
}

FILETIME creationTimeOf(int dirFd, const char* path, int flags, const struct stat& st)
{
    struct statx sx;
    if (statx(dirFd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec birth {};
        birth.tv_sec = sx.stx_btime.tv_sec;
        birth.tv_nsec = sx.stx_btime.tv_nsec;
        return toFileTime(birth);
    }
    return toFileTime(st.st_mtim);
}

namespace {

// SYSTEM (S-1-5-18) or BUILTIN\Administrators (S-1-5-32-544), read from the bytes of an entry.
bool isAdministratorSid(const BYTE* sid, size_t size)
{
    static constexpr DWORD kSystem[] = {SECURITY_LOCAL_SYSTEM_RID};
    static constexpr DWORD kAdministrators[] = {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
    const BYTE ntAuthority[6] = SECURITY_NT_AUTHORITY;
    if (size < 8 || sid[0] != SID_REVISION || std::memcmp(sid + 2, ntAuthority, sizeof ntAuthority) != 0)
        return false;
    const BYTE count = sid[1];
    if (size < 8 + 4u * count)
        return false;
    auto is = [&](const DWORD* rids, size_t ridCount) {
        if (count != ridCount)
            return false;
        for (size_t i = 0; i < ridCount; ++i) {
            DWORD rid;
            std::memcpy(&rid, sid + 8 + 4 * i, sizeof rid);
            if (rid != rids[i])
                return false;
        }
        return true;
    };
    return is(kSystem, 1) || is(kAdministrators, 2);
}

}  // namespace

bool grantsOnlyAdministrators(const SECURITY_ATTRIBUTES* attributes)
{
    if (!attributes || !attributes->lpSecurityDescriptor)
        return false;
    const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    // A list open to inherited entries, a null list (everyone) and the self-relative form, which
    // nothing here builds, keep the usual permissions.
    constexpr WORD kProtectedList = SE_DACL_PRESENT | SE_DACL_PROTECTED;
    if ((descriptor->Control & (kProtectedList | SE_SELF_RELATIVE)) != kProtectedList || !descriptor->Dacl)
        return false;
    const BYTE* acl = reinterpret_cast<const BYTE*>(descriptor->Dacl);
    const size_t aclSize = descriptor->Dacl->AclSize;
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < descriptor->Dacl->AceCount; ++i) {
        ACE_HEADER header;
        if (aclSize < offset + sizeof header)
            return false;
        std::memcpy(&header, acl + offset, sizeof header);
        if (header.AceSize < sizeof header || aclSize < offset + header.AceSize)
            return false;
        // Denying entries only take access away.
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            constexpr size_t kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (header.AceSize < kSidOffset ||
                !isAdministratorSid(acl + offset + kSidOffset, header.AceSize - kSidOffset))
                return false;
        }
        offset += header.AceSize;
    }
    return true;
}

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

    struct stat st;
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
    if (replaces && creationDisposition == CREATE_ALWAYS && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY))
        fchmod(fd.get(), readOnlyMode(st, true));

    bool inheritable = securityAttributes && securityAttributes->bInheritHandle;
    auto object = std::make_shared<FileObject>(fd.release(), access, directory,
                                               (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, std::move(share));
    HANDLE handle = insertHandle(std::move(object), inheritable);
    bool reportsExisting = existed && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS);
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

namespace {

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

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

HANDLE insertForeignFile(UniqueFd fd)
{
    struct stat st;
    const bool directory = fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
    return insertHandle(std::make_shared<FileObject>(fd.release(), 0, directory, false, nullptr), false);
}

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
    lpFileInformation->dwFileAttributes = attributesOf(st);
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

// Only the standard information: sizes, links, and whether the file is deleted (a Linux file
// unlinked while open has no links left, as a Windows file whose deletion waits for its handles).
BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                         LPVOID lpFileInformation, DWORD dwBufferSize)
{
    auto file = lookup<FileObject>(hFile);
    if (!file)
        return FALSE;
    if (FileInformationClass != FileStandardInfo)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!lpFileInformation || dwBufferSize < sizeof(FILE_STANDARD_INFO))
        return fail(ERROR_BAD_LENGTH, FALSE);
    struct stat st;
    if (fstat(file->fd(), &st) != 0)
        return failWithErrno();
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
    return attributesOf(st) | linkAttribute(path) | hiddenAttribute(withoutTrailingSlash(path));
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
    if (targetExists && (S_ISDIR(to.st_mode) || S_ISDIR(from.st_mode) || readOnly(to)))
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
