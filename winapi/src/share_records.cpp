// Share modes: the record of what each open handle of a file has and denies, checked by every
// new open in any process, and the sweep of records that no handle holds any more.
#include "file_stream.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi {

namespace {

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

}  // namespace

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

}  // namespace winapi
