// Sharing registry.reg between processes. Writers hold an exclusive flock on the lock file
// beside it, re-read the file, apply their change and replace the file by rename, so a reader
// always finds a whole file and needs no lock. Writers also count their writes in the lock file,
// so a reader never mistakes a new file for the old one when the file system's time stamps are
// too coarse to tell them apart. A reader keeps the lock file open and answers from the tree it
// read last while the count and the file's identity are unchanged: one pread and one stat.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "registry_store.h"
#include "unique_fd.h"

namespace winapi::reg {

namespace {

struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    uint64_t writes = 0;

    bool operator==(const FileIdentity& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
               writes == other.writes;
    }
};

FileIdentity identityOf(const struct stat& st, uint64_t writes)
{
    FileIdentity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    id.writes = writes;
    return id;
}

// A writer's exclusive flock on the lock file, released when the descriptor closes.
class FileLock {
public:
    explicit FileLock(const std::string& path)
    {
        // Writers count their writes in the file: a link planted in its place is not followed.
        fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd_) {
            error_ = errno;
            return;
        }
        while (flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                fd_.reset();
                return;
            }
        }
    }

    int error() const { return error_; }

    uint64_t writes() const
    {
        uint64_t count = 0;
        if (!fd_ || pread(fd_.get(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
            return 0;
        return count;
    }

    void countWrite() const
    {
        uint64_t count = writes() + 1;
        if (pwrite(fd_.get(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
            return;  // readers still see the file's new identity
    }

private:
    UniqueFd fd_;
    int error_ = 0;
};

LONG ensureDirectory(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        LONG rc = ensureDirectory(path.substr(0, slash));
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return static_cast<LONG>(errnoToWin32(errno));
    return ERROR_SUCCESS;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

constexpr const char* kTemporaryInfix = ".tmp.";

// A new file for the text beside path, created exclusively under a name nobody could have
// guessed: a link planted beside the registry is never followed, and never written through.
UniqueFd createTemporary(const std::string& path, std::string& temporary)
{
    static std::atomic<uint64_t> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        char suffix[64];
        snprintf(suffix, sizeof suffix, "%d.%llu.%016llx", static_cast<int>(getpid()),
                 static_cast<unsigned long long>(++serial), static_cast<unsigned long long>(random));
        temporary = path + kTemporaryInfix + suffix;
        UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST)
            return fd;
    }
    return UniqueFd();
}

// Temporary files of writers that were killed halfway. Only a writer holding the exclusive
// lock makes one, so while it is held every one found is left over.
void removeLeftovers(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string directory = path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + kTemporaryInfix;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
        return;
    while (dirent* entry = readdir(dir.get()))
        if (std::string(entry->d_name).rfind(prefix, 0) == 0)
            unlinkat(dirfd(dir.get()), entry->d_name, 0);
}

// A reader never sees half a file: the text goes to a temporary file that replaces the old one.
LONG replaceFile(const std::string& path, const std::string& text)
{
    removeLeftovers(path);
    std::string temporary;
    UniqueFd fd = createTemporary(path, temporary);
    if (!fd)
        return static_cast<LONG>(errnoToWin32(errno));
    struct stat old;
    if (stat(path.c_str(), &old) == 0)
        fchmod(fd.get(), old.st_mode & 07777);
    bool ok = writeAll(fd.get(), text) && fsync(fd.get()) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        unlink(temporary.c_str());
        return static_cast<LONG>(errnoToWin32(err));
    }
    return ERROR_SUCCESS;
}

// Tells the administrator once per damaged version of the file what to mend; the calls
// themselves can only answer ERROR_REGISTRY_CORRUPT.
void reportDamage(const std::string& path, const ParsedFile& parsed)
{
    const std::string message = "The registry file " + path + " is damaged at line " +
                                std::to_string(parsed.damagedLine) + ": " + parsed.damage +
                                ". Registry calls fail until the file is mended.\n";
    writeAll(STDERR_FILENO, message);
}

// The lock file as a reader keeps it open to read the count of writes, without locking it.
class WriteCounter {
public:
    // The count, or 0 while there is no lock file (no machine root yet: nobody to share with).
    uint64_t writes(const std::string& path)
    {
        if (path != path_) {
            fd_.reset();
            path_ = path;
        }
        if (!fd_)
            reopen();
        uint64_t count = 0;
        if (!fd_ || pread(fd_.get(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
            return 0;
        return count;
    }

    // Called when the registry file changed: the lock file may have been replaced with it (a
    // machine root restored), and a count in a file nobody writes any more would never move.
    void recheck()
    {
        struct stat atPath;
        struct stat held;
        if (fd_ && lstat(path_.c_str(), &atPath) == 0 && fstat(fd_.get(), &held) == 0 && atPath.st_dev == held.st_dev &&
            atPath.st_ino == held.st_ino)
            return;
        reopen();
    }

private:
    void reopen()
    {
        // Opened as a writer opens it, a link planted in its place not followed; a reader
        // without write access to the root still reads the count.
        fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd_)
            fd_.reset(open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }

    std::string path_;
    UniqueFd fd_;
};

// The time of a change in FILETIME units (the file's, or now when there is no file), past every
// value given before: a tree read anew always shows a later time.
uint64_t nextChangeTime(const struct stat* file, uint64_t previous)
{
    timespec time;
    if (file)
        time = file->st_mtim;
    else
        clock_gettime(CLOCK_REALTIME, &time);
    constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
    const uint64_t units =
        kEpochDifference + static_cast<uint64_t>(time.tv_sec) * 10000000u + static_cast<uint64_t>(time.tv_nsec) / 100u;
    return std::max(units, previous + 1);
}

class Store {
public:
    LONG read(const std::function<LONG(const Key&, uint64_t)>& reader)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string path = machineRoot() + "/registry.reg";
        LONG rc = refresh(path, counter_.writes(path + ".lock"), true);
        if (rc != ERROR_SUCCESS)
            return rc;
        // Reading on from a damaged file would run the program on defaults without a word.
        if (!cache_.clean)
            return ERROR_REGISTRY_CORRUPT;
        return reader(cache_.tree, changed_);
    }

    LONG modify(const std::function<LONG(Key&, bool&)>& change)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string root = machineRoot();
        std::string path = root + "/registry.reg";
        LONG rc = ensureDirectory(root);
        if (rc != ERROR_SUCCESS)
            return rc;
        FileLock lock(path + ".lock");
        if (lock.error())
            return static_cast<LONG>(errnoToWin32(lock.error()));
        rc = refresh(path, lock.writes(), false);
        if (rc != ERROR_SUCCESS)
            return rc;
        // A damaged file is left for a person to mend, not overwritten.
        if (!cache_.clean)
            return ERROR_REGISTRY_CORRUPT;

        bool changed = false;
        rc = change(cache_.tree, changed);
        if (!changed)
            return rc;
        // The tree now differs from the file; whatever happens next, read the file again.
        loaded_ = false;
        std::string text = formatRegistryFile(cache_.tree);
        LONG written = replaceFile(path, text);
        if (written != ERROR_SUCCESS)
            return written;
        lock.countWrite();
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            // What this process holds is exactly what any other process will read.
            cache_ = parseRegistryFile(text);
            changed_ = nextChangeTime(&st, changed_);
            identity_ = identityOf(st, lock.writes());
            path_ = path;
            loaded_ = true;
        }
        return rc;
    }

private:
    // Brings the tree up to the file. The count of writes is read before the file is looked at,
    // so a write that lands in between leaves an older count beside the newer file, and the
    // next lookup reads the file again rather than keep a stale tree. Without the lock held
    // (a reader), the file is checked with a stat first and opened only when it changed.
    LONG refresh(const std::string& path, uint64_t writes, bool unlocked)
    {
        if (unlocked && loaded_ && path == path_) {
            struct stat st;
            FileIdentity id;
            id.writes = writes;
            if (stat(path.c_str(), &st) == 0)
                id = identityOf(st, writes);
            else if (errno != ENOENT)
                return static_cast<LONG>(errnoToWin32(errno));
            if (identity_ == id)
                return ERROR_SUCCESS;
            // The file changed: so may have the lock file whose count this reader follows.
            counter_.recheck();
            writes = counter_.writes(path + ".lock");
        }
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno != ENOENT)
                return static_cast<LONG>(errnoToWin32(errno));
            FileIdentity none;
            none.writes = writes;
            if (!loaded_ || path != path_ || !(identity_ == none)) {
                cache_ = emptyRegistry();
                changed_ = nextChangeTime(nullptr, changed_);
                identity_ = none;
                path_ = path;
                loaded_ = true;
            }
            return ERROR_SUCCESS;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0)
            return static_cast<LONG>(errnoToWin32(errno));
        FileIdentity id = identityOf(st, writes);
        if (loaded_ && path == path_ && identity_ == id)
            return ERROR_SUCCESS;
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return static_cast<LONG>(errnoToWin32(errno));
            if (n == 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        cache_ = parseRegistryFile(bytes);
        changed_ = nextChangeTime(&st, changed_);
        if (!cache_.clean)
            reportDamage(path, cache_);
        identity_ = id;
        path_ = path;
        loaded_ = true;
        return ERROR_SUCCESS;
    }

    std::mutex mutex_;
    WriteCounter counter_;
    std::string path_;  // WINAPI_ROOT may change during a process's life: the cache is for this file
    FileIdentity identity_;
    ParsedFile cache_;
    uint64_t changed_ = 0;  // when cache_ last changed, in FILETIME units
    bool loaded_ = false;
};

Store& store()
{
    // Leaked on purpose: keys may still be read from static destructors.
    static Store* instance = new Store;
    return *instance;
}

}  // namespace

LONG readRegistry(const std::function<LONG(const Key& tree)>& reader)
{
    return store().read([&](const Key& tree, uint64_t) { return reader(tree); });
}

LONG readRegistryDated(const std::function<LONG(const Key& tree, uint64_t changed)>& reader)
{
    return store().read(reader);
}

LONG modifyRegistry(const std::function<LONG(Key& tree, bool& changed)>& change) { return store().modify(change); }

}  // namespace winapi::reg
