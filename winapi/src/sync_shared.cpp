// The machine-wide segment of named events and mutexes: a file under the machine root mapped by
// every process that uses a named object. Its lock is a robust process-shared mutex; its change
// counter is a futex word that wakes waiters in all processes. A process holds a shared byte-range
// lock on a slot's byte while it references that object, so an object whose processes have all
// closed it (or died) is found unreferenced and its slot reused.
#include "sync_internal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

namespace winapi {

namespace {

constexpr uint32_t kMagic = 0x4A424F4B;  // "KOBJ"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kSlotCount = 256;
constexpr size_t kNameBytes = 1024;
// Byte-range lock that serialises the creation of the segment file.
constexpr off_t kInitLockByte = kSlotCount;

bool readThreadStat(int32_t pid, int32_t tid, char& state, uint64_t& startTime)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
    int readError = errno;
    ::close(fd);
    if (length <= 0) {
        errno = length == 0 ? ESRCH : readError;
        return false;
    }
    buffer[length] = '\0';
    // The command name in parentheses may itself contain spaces and parentheses.
    const char* rest = std::strrchr(buffer, ')');
    if (!rest || rest[1] != ' ') {
        errno = EINVAL;
        return false;
    }
    state = rest[2];
    // Field 22, the start time, is the 20th field after the state.
    const char* field = rest + 2;
    for (int i = 0; i < 19 && field; ++i) {
        field = std::strchr(field, ' ');
        if (field)
            ++field;
    }
    startTime = field ? std::strtoull(field, nullptr, 10) : 0;
    return true;
}

std::mutex& segmentsLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Leaked on purpose: objects may be closed from static destructors.
std::map<std::string, SharedSegment*>& segments()
{
    static auto* map = new std::map<std::string, SharedSegment*>;
    return *map;
}

bool setByteLock(int fd, off_t byte, short type, bool wait)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

}  // namespace

struct SharedSegment::Slot {
    ObjectKind kind;
    char name[kNameBytes];
    EventState event;
    MutexState mutex;
};

struct SharedSegment::Header {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> changes;
    pthread_mutex_t lock;
    Slot slots[kSlotCount];
};

ThreadIdentity currentThreadIdentity()
{
    thread_local ThreadIdentity self = [] {
        ThreadIdentity identity;
        identity.pid = static_cast<int32_t>(getpid());
        identity.tid = static_cast<int32_t>(syscall(SYS_gettid));
        char state = 0;
        readThreadStat(identity.pid, identity.tid, state, identity.startTime);
        return identity;
    }();
    return self;
}

bool threadAlive(const ThreadIdentity& thread)
{
    char state = 0;
    uint64_t startTime = 0;
    if (readThreadStat(thread.pid, thread.tid, state, startTime))
        return state != 'Z' && state != 'X' && (thread.startTime == 0 || startTime == thread.startTime);
    if (errno == ENOENT || errno == ESRCH)
        return false;
    // /proc unreadable: at least ask whether the process is still there.
    return kill(thread.pid, 0) == 0 || errno != ESRCH;
}

uint64_t monotonicMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, DWORD milliseconds, bool shared)
{
    timespec timeout{};
    timespec* limit = nullptr;
    if (milliseconds != INFINITE) {
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        limit = &timeout;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected, limit,
            nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word, bool shared)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

SharedSegment::SharedSegment(int fd, void* base)
    : fd_(fd), header_(static_cast<Header*>(base)), refs_(new uint32_t[kSlotCount]())
{
}

SharedSegment* SharedSegment::current()
{
    std::string root = machineRoot();
    std::lock_guard<std::mutex> guard(segmentsLock());
    auto found = segments().find(root);
    if (found != segments().end())
        return found->second;

    std::string path = root + "/kernel_objects";
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        failWithErrno();
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        failWithErrno();
        return nullptr;
    }
    // Processes of other accounts share these objects, as the Everyone entry grants on Windows.
    fchmod(fd, 0666);

    setByteLock(fd, kInitLockByte, F_WRLCK, true);
    struct stat info {};
    fstat(fd, &info);
    void* base = MAP_FAILED;
    bool fresh = static_cast<size_t>(info.st_size) < sizeof(Header);
    if (!fresh || ftruncate(fd, sizeof(Header)) == 0)
        base = mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        failWithErrno();
        setByteLock(fd, kInitLockByte, F_UNLCK, false);
        ::close(fd);
        return nullptr;
    }
    auto* header = static_cast<Header*>(base);
    if (fresh || header->magic != kMagic || header->version != kVersion) {
        std::memset(static_cast<void*>(header), 0, sizeof(Header));
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&header->lock, &attributes);
        pthread_mutexattr_destroy(&attributes);
        header->version = kVersion;
        header->magic = kMagic;
    }
    setByteLock(fd, kInitLockByte, F_UNLCK, false);

    auto* segment = new SharedSegment(fd, base);
    segments()[root] = segment;
    return segment;
}

void SharedSegment::notifyAll()
{
    std::lock_guard<std::mutex> guard(segmentsLock());
    for (auto& entry : segments())
        entry.second->notify();
}

void SharedSegment::lock()
{
    // A holder that died leaves the lock to us; the records it guards are written in single
    // steps, so they are taken as they stand.
    if (pthread_mutex_lock(&header_->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&header_->lock);
}

void SharedSegment::unlock() { pthread_mutex_unlock(&header_->lock); }

std::atomic<uint32_t>& SharedSegment::changes() { return header_->changes; }

void SharedSegment::notify()
{
    header_->changes.fetch_add(1);
    futexWakeAll(header_->changes, true);
}

bool SharedSegment::holdSlot(uint32_t index, bool hold)
{
    return setByteLock(fd_, static_cast<off_t>(index), hold ? F_RDLCK : F_UNLCK, false);
}

bool SharedSegment::inUse(uint32_t index)
{
    if (refs_[index] > 0)
        return true;
    // Our own locks never conflict with this query; other processes' shared locks do.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = static_cast<off_t>(index);
    query.l_len = 1;
    if (fcntl(fd_, F_OFD_GETLK, &query) != 0)
        return true;
    return query.l_type != F_UNLCK;
}

std::unique_ptr<SharedSegment::Ref> SharedSegment::open(const std::string& name, ObjectKind kind, bool create,
                                                        bool& existed)
{
    existed = false;
    if (name.size() >= kNameBytes)
        return fail(ERROR_FILENAME_EXCED_RANGE, nullptr);
    int64_t freeIndex = -1;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        Slot& slot = header_->slots[i];
        if (slot.kind == ObjectKind::None) {
            if (freeIndex < 0)
                freeIndex = i;
            continue;
        }
        if (name != slot.name)
            continue;
        if (!inUse(i)) {
            slot.kind = ObjectKind::None;
            if (freeIndex < 0)
                freeIndex = i;
            continue;
        }
        if (slot.kind != kind)
            return fail(ERROR_INVALID_HANDLE, nullptr);
        existed = true;
        return std::make_unique<Ref>(*this, i);
    }
    if (!create)
        return fail(ERROR_FILE_NOT_FOUND, nullptr);
    for (uint32_t i = 0; freeIndex < 0 && i < kSlotCount; ++i)
        if (!inUse(i))
            freeIndex = i;
    if (freeIndex < 0)
        return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);

    Slot& slot = header_->slots[freeIndex];
    std::memset(static_cast<void*>(&slot), 0, sizeof slot);
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.kind = kind;
    return std::make_unique<Ref>(*this, static_cast<uint32_t>(freeIndex));
}

SharedSegment::Ref::Ref(SharedSegment& segment, uint32_t index) : segment_(segment), index_(index)
{
    if (segment_.refs_[index_]++ == 0)
        segment_.holdSlot(index_, true);
}

SharedSegment::Ref::~Ref()
{
    SegmentLock guard(&segment_);
    if (--segment_.refs_[index_] == 0)
        segment_.holdSlot(index_, false);
}

EventState& SharedSegment::Ref::event() const { return segment_.header_->slots[index_].event; }

MutexState& SharedSegment::Ref::mutex() const { return segment_.header_->slots[index_].mutex; }

}  // namespace winapi
