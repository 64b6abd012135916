// Byte-range locks: the ranges LockFileEx takes, held as OFD locks on a lock file of the file's
// own, so that they bind every handle in any process.
#include "file_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>

namespace winapi {

// Keeps a file's byte-range locks in two places: the list held_ and kernel locks on a separate
// lock file. The list is needed because OFD locks taken through one descriptor don't conflict with
// each other. Locking checks the list, opens the lock file on first use, takes the kernel lock and
// only then records the range; unlocking needs that record.
int lockBytes(int fd, int command, short type, off_t start, off_t length)
{
    // Zeroed because OFD commands require l_pid to be 0.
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

DWORD ByteLocks::lock(const struct stat& file, uint64_t offset, uint64_t length, bool exclusive, bool wait)
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& range : held_)
        if (offset < range.first + range.second && range.first < offset + length)
            return ERROR_LOCK_VIOLATION;
    if (!fd_) {
        std::string path = lockPath(file);
        fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        // A missing directory is created only after open reports it, followed by one retry.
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

DWORD ByteLocks::unlock(uint64_t offset, uint64_t length)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the exact range unlocks: after locking offset 0, length 100, unlocking length 50 gives
    // ERROR_NOT_LOCKED.
    auto it = std::find(held_.begin(), held_.end(), std::make_pair(offset, length));
    if (it == held_.end())
        return ERROR_NOT_LOCKED;
    held_.erase(it);
    off_t start, span;
    toLinuxRange(offset, length, &start, &span);
    lockBytes(fd_.get(), F_OFD_SETLK, F_UNLCK, start, span);
    return ERROR_SUCCESS;
}

// Device and inode name the lock file, so hard links to one file share it.
std::string ByteLocks::lockPath(const struct stat& file)
{
    char name[64];
    snprintf(name, sizeof name, "/locks/%llx-%llx", static_cast<unsigned long long>(file.st_dev),
             static_cast<unsigned long long>(file.st_ino));
    return machineRoot() + name;
}

// Windows ranges are unsigned 64-bit; one that reaches past what off_t holds runs to the end.
void ByteLocks::toLinuxRange(uint64_t offset, uint64_t length, off_t* start, off_t* span)
{
    // A span of 0 means "to the end" for fcntl; offset 2^63 becomes start INT64_MAX, span 0.
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    *start = static_cast<off_t>(std::min(offset, kMax));
    *span = (length > kMax - std::min(offset, kMax)) ? 0 : static_cast<off_t>(length);
}

}  // namespace winapi
