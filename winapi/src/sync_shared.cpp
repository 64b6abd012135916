// The machine-wide segment of named events and mutexes: a file under the machine root mapped by
// every process that uses a named object. Its lock is a robust process-shared mutex; its change
// counter is a futex word that wakes waiters in all processes. A process holds a shared byte-range
// lock on a slot's byte while it references that object, so an object whose processes have all
// closed it (or died) is found unreferenced and its slot reused.
//
// The slots come in chunks after the header. The table starts with one chunk and doubles when
// full; a chunk never moves in the file and a process never unmaps one, so the state records that
// open objects point at stay valid while other processes grow the table.
#include "sync_internal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "unique_fd.h"

namespace winapi {

namespace {

constexpr uint32_t kMagic = 0x4A424F4B;  // "KOBJ"
constexpr uint32_t kVersion = 3;
constexpr size_t kNameBytes = 1024;
constexpr uint32_t kSlotsPerChunk = 256;
// A million names: far beyond what a machine uses, and a bound on a damaged header's count.
constexpr uint32_t kMaxChunks = 4096;
// File offsets of the header and of each chunk are multiples of this, whatever the page size.
constexpr size_t kAlignment = 64 * 1024;
// Byte-range lock that serialises the creation of the segment file, beyond every slot's byte.
constexpr off_t kInitLockByte = off_t{1} << 40;

constexpr size_t alignUp(size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

// FNV-1a: compared before the name itself.
uint32_t nameHash(const std::string& name)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

bool readThreadStat(int32_t pid, int32_t tid, char& state, uint64_t& startTime)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buffer[1024];
    ssize_t length = ::read(fd.get(), buffer, sizeof buffer - 1);
    int readError = errno;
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
    char name[kNameBytes];
    EventState event;
    MutexState mutex;
    ObjectWake wake;
};

// What a scan for a name reads first: the kinds and hashes of a chunk lie together.
struct SharedSegment::Entry {
    ObjectKind kind;  // None: a free slot
    uint32_t hash;
};

struct SharedSegment::Chunk {
    Entry entries[kSlotsPerChunk];
    Slot slots[kSlotsPerChunk];
};

struct SharedSegment::Header {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> changes;
    std::atomic<uint32_t> sleepers;
    pthread_mutex_t lock;
    uint32_t chunkCount;  // changed under the lock, after the file has grown
};

namespace {

constexpr size_t kHeaderBytes = alignUp(sizeof(SharedSegment::Header));
constexpr size_t kChunkBytes = alignUp(sizeof(SharedSegment::Chunk));

}  // namespace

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

namespace {

void futexWake(std::atomic<uint32_t>& word, bool shared, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace

void futexWakeAll(std::atomic<uint32_t>& word, bool shared) { futexWake(word, shared, INT_MAX); }

void futexWakeOne(std::atomic<uint32_t>& word, bool shared) { futexWake(word, shared, 1); }

bool& ownerChecksDue()
{
    thread_local bool due = true;
    return due;
}

SharedSegment::SharedSegment(UniqueFd fd, void* header) : fd_(std::move(fd)), header_(static_cast<Header*>(header)) {}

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
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        failWithErrno();
        return nullptr;
    }
    // Processes of other accounts share these objects, as the Everyone entry grants on Windows.
    fchmod(fd.get(), 0666);

    setByteLock(fd.get(), kInitLockByte, F_WRLCK, true);
    struct stat info {};
    void* base = MAP_FAILED;
    if (fstat(fd.get(), &info) == 0 && (static_cast<size_t>(info.st_size) >= kHeaderBytes + kChunkBytes ||
                                        ftruncate(fd.get(), static_cast<off_t>(kHeaderBytes + kChunkBytes)) == 0))
        base = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        failWithErrno();
        setByteLock(fd.get(), kInitLockByte, F_UNLCK, false);
        return nullptr;
    }
    auto* header = static_cast<Header*>(base);
    if (header->magic != kMagic || header->version != kVersion || header->chunkCount == 0 ||
        header->chunkCount > kMaxChunks) {
        // New, or of another layout: an empty table of one chunk.
        if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(kHeaderBytes + kChunkBytes)) != 0) {
            failWithErrno();
            munmap(base, kHeaderBytes);
            setByteLock(fd.get(), kInitLockByte, F_UNLCK, false);
            return nullptr;
        }
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&header->lock, &attributes);
        pthread_mutexattr_destroy(&attributes);
        header->chunkCount = 1;
        header->version = kVersion;
        header->magic = kMagic;
    }
    setByteLock(fd.get(), kInitLockByte, F_UNLCK, false);

    auto* segment = new SharedSegment(std::move(fd), base);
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

std::atomic<uint32_t>& SharedSegment::sleepers() { return header_->sleepers; }

// A waiter counts itself before it reads the word it will sleep on: either the count is seen here
// or the bumped word is seen there.
void SharedSegment::notify()
{
    header_->changes.fetch_add(1);
    if (header_->sleepers.load() > 0)
        futexWakeAll(header_->changes, true);
}

void SharedSegment::notify(ObjectWake& object, bool wakeOne)
{
    object.changes.fetch_add(1);
    if (object.sleepers.load() > 0) {
        if (wakeOne)
            futexWakeOne(object.changes, true);
        else
            futexWakeAll(object.changes, true);
    }
    notify();
}

bool SharedSegment::holdSlot(uint32_t index, bool hold)
{
    return setByteLock(fd_.get(), static_cast<off_t>(index), hold ? F_RDLCK : F_UNLCK, false);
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
    if (fcntl(fd_.get(), F_OFD_GETLK, &query) != 0)
        return true;
    return query.l_type != F_UNLCK;
}

SharedSegment::Entry& SharedSegment::entry(uint32_t index)
{
    return chunks_[index / kSlotsPerChunk]->entries[index % kSlotsPerChunk];
}

SharedSegment::Slot& SharedSegment::slot(uint32_t index)
{
    return chunks_[index / kSlotsPerChunk]->slots[index % kSlotsPerChunk];
}

bool SharedSegment::mapChunks()
{
    const uint32_t count = header_->chunkCount;
    const auto mapped = static_cast<uint32_t>(chunks_.size());
    if (count <= mapped)
        return true;
    // A count beyond the file would map pages that fault on the first touch.
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0)
        return failWithErrno();
    if (count > kMaxChunks || static_cast<size_t>(info.st_size) < kHeaderBytes + count * kChunkBytes)
        return fail(ERROR_INVALID_DATA, false);
    void* base = mmap(nullptr, (count - mapped) * kChunkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                      static_cast<off_t>(kHeaderBytes + mapped * kChunkBytes));
    if (base == MAP_FAILED)
        return failWithErrno();
    for (uint32_t i = 0; i < count - mapped; ++i)
        chunks_.push_back(reinterpret_cast<Chunk*>(static_cast<char*>(base) + i * kChunkBytes));
    refs_.resize(static_cast<size_t>(count) * kSlotsPerChunk, 0);
    return true;
}

int64_t SharedSegment::reclaimOrGrow()
{
    // Slots of processes that died holding them are free once nobody holds their byte.
    const auto capacity = static_cast<uint32_t>(refs_.size());
    int64_t first = -1;
    uint32_t freed = 0;
    for (uint32_t i = 0; i < capacity; ++i) {
        Entry& found = entry(i);
        if (found.kind != ObjectKind::None && !inUse(i)) {
            found.kind = ObjectKind::None;
            ++freed;
            if (first < 0)
                first = i;
        }
    }
    // Growing when little came free keeps these scans rare.
    if (freed >= capacity / 4)
        return first;
    const uint32_t count = std::min(header_->chunkCount * 2, kMaxChunks);
    if (count == header_->chunkCount ||
        ftruncate(fd_.get(), static_cast<off_t>(kHeaderBytes + count * kChunkBytes)) != 0)
        return first >= 0 ? first : fail(ERROR_NOT_ENOUGH_MEMORY, int64_t{-1});
    header_->chunkCount = count;
    if (!mapChunks())
        return first;
    return first >= 0 ? first : capacity;
}

std::unique_ptr<SharedSegment::Ref> SharedSegment::open(const std::string& name, ObjectKind kind, bool create,
                                                        bool& existed)
{
    existed = false;
    if (name.size() >= kNameBytes)
        return fail(ERROR_FILENAME_EXCED_RANGE, nullptr);
    if (!mapChunks())
        return nullptr;
    const uint32_t hash = nameHash(name);
    const auto capacity = static_cast<uint32_t>(refs_.size());
    int64_t freeIndex = -1;
    for (uint32_t i = 0; i < capacity; ++i) {
        Entry& found = entry(i);
        if (found.kind == ObjectKind::None) {
            if (freeIndex < 0)
                freeIndex = i;
            continue;
        }
        if (found.hash != hash || name != slot(i).name)
            continue;
        if (!inUse(i)) {
            found.kind = ObjectKind::None;
            if (freeIndex < 0)
                freeIndex = i;
            continue;
        }
        if (found.kind != kind)
            return fail(ERROR_INVALID_HANDLE, nullptr);
        existed = true;
        return std::make_unique<Ref>(*this, i);
    }
    if (!create)
        return fail(ERROR_FILE_NOT_FOUND, nullptr);
    if (freeIndex < 0)
        freeIndex = reclaimOrGrow();
    if (freeIndex < 0)
        return nullptr;

    const auto index = static_cast<uint32_t>(freeIndex);
    Slot& fresh = slot(index);
    std::memset(static_cast<void*>(&fresh), 0, sizeof fresh);
    std::memcpy(fresh.name, name.c_str(), name.size() + 1);
    entry(index) = Entry{kind, hash};
    return std::make_unique<Ref>(*this, index);
}

SharedSegment::Ref::Ref(SharedSegment& segment, uint32_t index)
    : segment_(segment), index_(index), slot_(&segment.slot(index))
{
    if (segment_.refs_[index_]++ == 0)
        segment_.holdSlot(index_, true);
}

SharedSegment::Ref::~Ref()
{
    SegmentLock guard(&segment_);
    if (--segment_.refs_[index_] == 0) {
        segment_.holdSlot(index_, false);
        // The last reference on the machine: the object ends and its slot is free at once.
        if (!segment_.inUse(index_))
            segment_.entry(index_).kind = ObjectKind::None;
    }
}

EventState& SharedSegment::Ref::event() const { return slot_->event; }

MutexState& SharedSegment::Ref::mutex() const { return slot_->mutex; }

ObjectWake& SharedSegment::Ref::wake() const { return slot_->wake; }

}  // namespace winapi
