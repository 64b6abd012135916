// Shared pieces of the synchronisation sources: thread identities, the state records of events
// and mutexes, the machine-wide segment of named objects, and the futex wake-ups.
#pragma once

#include "internal.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace winapi {

// A thread as the owner of a mutex. The start time tells a reused process or thread id apart.
struct ThreadIdentity {
    int32_t pid = 0;
    int32_t tid = 0;
    uint64_t startTime = 0;

    bool empty() const { return tid == 0; }
    bool operator==(const ThreadIdentity& other) const
    {
        return pid == other.pid && tid == other.tid && startTime == other.startTime;
    }
};

ThreadIdentity currentThreadIdentity();
// False once the thread has ended (or its process has); reads /proc.
bool threadAlive(const ThreadIdentity& thread);

// Plain records, so that they can live in the shared segment as well as in process memory.
struct EventState {
    uint8_t manualReset;
    uint8_t signaled;
};

struct MutexState {
    ThreadIdentity owner;
    uint32_t recursion;
    uint8_t abandoned;
};

enum class ObjectKind : uint32_t { None = 0, Event = 1, Mutex = 2 };

// A named object's own futex word: a wait for that object alone sleeps on it, so a change wakes
// only that object's waiters (one of them when a mutex comes free).
struct ObjectWake {
    std::atomic<uint32_t> changes;
    std::atomic<uint32_t> sleepers;
};

// A named object that has such a word; null for an unnamed one.
class WakeSource {
public:
    virtual ObjectWake* ownWake() const = 0;

protected:
    ~WakeSource() = default;
};

// A mutex owned by a thread of another process is looked at again this often while waited for,
// since that thread's death wakes nobody; only then is the owner's life read from /proc.
constexpr DWORD kOwnerPollMs = 100;
// Set by a wait around its look at the objects when the owners of mutexes are to be asked whether
// they still live: once a poll slice, and before the wait times out.
bool& ownerChecksDue();

// Milliseconds on the monotonic clock.
uint64_t monotonicMilliseconds();

// Futex helpers. shared is for words in memory mapped by several processes.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, DWORD milliseconds, bool shared);
void futexWakeAll(std::atomic<uint32_t>& word, bool shared);
void futexWakeOne(std::atomic<uint32_t>& word, bool shared);

// Bumped and woken on every in-process change.
std::atomic<uint32_t>& localChanges();
// Threads of this process now waiting on a shared segment's word; in-process changes wake those too.
std::atomic<int>& sharedWaiters();

// One mapped segment of named objects, a file under a machine root. Mapped for the rest of the
// process; each machine root the process has used has its own.
class SharedSegment {
public:
    // The segment of the current machine root, or null with the last error set.
    static SharedSegment* current();
    // Wakes the waiters of every segment this process has mapped.
    static void notifyAll();

    // The segment lock, a robust process-shared mutex: a process that died holding it hands it on.
    void lock();
    void unlock();
    // Bumped and woken, in every process, after a named object changed; the waits that sleep on
    // it count themselves in sleepers(), and nobody is woken while there are none.
    std::atomic<uint32_t>& changes();
    std::atomic<uint32_t>& sleepers();
    void notify();
    // After a named object changed: its own waiters (one, or all), then those on changes().
    void notify(ObjectWake& object, bool wakeOne);

    struct Slot;
    struct Entry;
    struct Chunk;
    struct Header;
    // One process's reference to a named object; the object lives while any process holds one.
    class Ref {
    public:
        Ref(SharedSegment& segment, uint32_t index);  // with the segment lock held
        ~Ref();
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;

        SharedSegment& segment() const { return segment_; }
        EventState& event() const;
        MutexState& mutex() const;
        ObjectWake& wake() const;

    private:
        SharedSegment& segment_;
        uint32_t index_;
        Slot* slot_;  // mapped for the rest of the process
    };

    // Opens (create false) or creates-or-opens a named object, with the segment lock held.
    // existed tells whether the name was already in use; null with the last error on failure.
    std::unique_ptr<Ref> open(const std::string& name, ObjectKind kind, bool create, bool& existed);

private:
    SharedSegment(UniqueFd fd, void* header);
    bool inUse(uint32_t index);
    bool holdSlot(uint32_t index, bool hold);
    // The rest is called with the segment lock held.
    Entry& entry(uint32_t index);
    Slot& slot(uint32_t index);
    // Maps the chunks other processes added; false with the last error set.
    bool mapChunks();
    // A free slot after freeing those nobody holds, or after growing the table; -1 with the last error.
    int64_t reclaimOrGrow();

    UniqueFd fd_;
    Header* header_;
    std::vector<Chunk*> chunks_;
    std::vector<uint32_t> refs_;  // this process's references per slot; sized to the mapped slots
};

// Holds a segment's lock for a scope.
class SegmentLock {
public:
    explicit SegmentLock(SharedSegment* segment) : segment_(segment)
    {
        if (segment_)
            segment_->lock();
    }
    ~SegmentLock()
    {
        if (segment_)
            segment_->unlock();
    }
    SegmentLock(const SegmentLock&) = delete;
    SegmentLock& operator=(const SegmentLock&) = delete;

private:
    SharedSegment* segment_;
};

}  // namespace winapi
