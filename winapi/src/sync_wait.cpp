// Waits, sleeps and asynchronous procedure calls. A waiting thread looks at its objects under the
// wait lock (and the lock of each shared segment involved); when none satisfies the wait it sleeps
// on a change counter: the process's own for in-process objects, the segment's when a named object
// is involved, since only that one is bumped by other processes.
#include "sync_internal.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "unique_fd.h"

namespace winapi {

namespace {

// How often a wait looks again at objects from a second segment, which does not wake it.
constexpr DWORD kForeignSegmentPollMs = 50;

struct ApcQueue {
    std::mutex lock;
    std::deque<std::function<void()>> routines;
};

std::mutex& apcRegistryLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<DWORD, std::shared_ptr<ApcQueue>>& apcRegistry()
{
    static auto* registry = new std::map<DWORD, std::shared_ptr<ApcQueue>>;
    return *registry;
}

std::shared_ptr<ApcQueue> queueOf(DWORD threadId)
{
    std::lock_guard<std::mutex> guard(apcRegistryLock());
    auto& queue = apcRegistry()[threadId];
    if (!queue)
        queue = std::make_shared<ApcQueue>();
    return queue;
}

// The calling thread's queue, dropped from the registry when the thread ends.
class OwnQueue {
public:
    OwnQueue() : threadId_(GetCurrentThreadId()), queue_(queueOf(threadId_)) {}
    ~OwnQueue()
    {
        std::lock_guard<std::mutex> guard(apcRegistryLock());
        apcRegistry().erase(threadId_);
    }
    ApcQueue& queue() { return *queue_; }

private:
    DWORD threadId_;
    std::shared_ptr<ApcQueue> queue_;
};

ApcQueue& ownQueue()
{
    thread_local OwnQueue own;
    return own.queue();
}

// Runs every routine queued to the calling thread; true when at least one ran.
bool runApcs()
{
    ApcQueue& queue = ownQueue();
    bool ran = false;
    for (;;) {
        std::function<void()> routine;
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            if (queue.routines.empty())
                return ran;
            routine = std::move(queue.routines.front());
            queue.routines.pop_front();
        }
        routine();
        ran = true;
    }
}

DWORD remainingUntil(uint64_t deadline)
{
    uint64_t now = monotonicMilliseconds();
    return now >= deadline ? 0 : static_cast<DWORD>(std::min<uint64_t>(deadline - now, INFINITE - 1));
}

// Counts the thread among those sleeping on a segment's word while it waits.
class SharedWaiter {
public:
    explicit SharedWaiter(bool active) : active_(active)
    {
        if (active_)
            sharedWaiters().fetch_add(1);
    }
    ~SharedWaiter()
    {
        if (active_)
            sharedWaiters().fetch_sub(1);
    }

private:
    bool active_;
};

// Counts the thread among the sleepers of a shared word (a segment's or an object's) while it
// waits, before it first reads the word: a change made while nobody is counted wakes nobody.
class SegmentSleeper {
public:
    explicit SegmentSleeper(std::atomic<uint32_t>* count) : count_(count)
    {
        if (count_)
            count_->fetch_add(1);
    }
    ~SegmentSleeper()
    {
        if (count_)
            count_->fetch_sub(1);
    }
    SegmentSleeper(const SegmentSleeper&) = delete;
    SegmentSleeper& operator=(const SegmentSleeper&) = delete;

private:
    std::atomic<uint32_t>* count_;
};

// Threads of this process sleeping on its own change counter: nobody, and a notification
// makes no system call.
class LocalWaiter {
public:
    explicit LocalWaiter(bool active) : active_(active)
    {
        if (active_)
            localWaiters().fetch_add(1);
    }
    ~LocalWaiter()
    {
        if (active_)
            localWaiters().fetch_sub(1);
    }
    static std::atomic<int>& localWaiters()
    {
        static std::atomic<int> waiters{0};
        return waiters;
    }

private:
    bool active_;
};

// The helpers registered per object, and the wake descriptors of the threads running one.
struct Helpers {
    std::mutex lock;
    std::unordered_map<const Waitable*, std::weak_ptr<WaitHelper>> byObject;
    std::set<int> wakeFds;
    std::set<int> woken;  // written to since their thread last looked
    std::atomic<int> running{0};
};

// The wake descriptor of the calling thread, created when it first runs a helper.
int ownWakeFd()
{
    thread_local UniqueFd own(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return own.get();
}

// The calling thread's wake descriptor while it is listed; -1 otherwise.
thread_local int listedWakeFd = -1;

Helpers& helpers()
{
    static auto* all = new Helpers;
    return *all;
}

std::shared_ptr<WaitHelper> helperOf(const Waitable* object)
{
    Helpers& all = helpers();
    std::lock_guard<std::mutex> guard(all.lock);
    auto it = all.byObject.find(object);
    return it == all.byObject.end() ? nullptr : it->second.lock();
}

// The calling thread's wake descriptor, listed while it runs a helper. Listed before the thread
// looks at its objects, so a change made after the look makes it readable.
class HelperWake {
public:
    HelperWake() : fd_(ownWakeFd())
    {
        if (fd_ < 0)
            return;
        Helpers& all = helpers();
        std::lock_guard<std::mutex> guard(all.lock);
        all.wakeFds.insert(fd_);
        all.running.fetch_add(1);
        listedWakeFd = fd_;
        if (all.woken.erase(fd_)) {
            uint64_t value;
            while (::read(fd_, &value, sizeof value) > 0) {
            }
        }
    }
    ~HelperWake()
    {
        if (fd_ < 0)
            return;
        Helpers& all = helpers();
        std::lock_guard<std::mutex> guard(all.lock);
        all.wakeFds.erase(fd_);
        all.running.fetch_sub(1);
        listedWakeFd = -1;
    }
    HelperWake(const HelperWake&) = delete;
    HelperWake& operator=(const HelperWake&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Wakes the threads running a helper, but the calling one: it looks at its objects again anyway.
void wakeHelpers()
{
    Helpers& all = helpers();
    if (all.running.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(all.lock);
    for (int fd : all.wakeFds) {
        if (all.woken.count(fd) || fd == listedWakeFd)
            continue;
        uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
        all.woken.insert(fd);
    }
}

class Wait {
public:
    Wait(std::vector<std::shared_ptr<Waitable>> objects, bool waitAll) : objects_(std::move(objects)), waitAll_(waitAll)
    {
        for (const auto& object : objects_)
            if (object->segment())
                segments_.insert(object->segment());
    }

    SharedSegment* wakingSegment() const { return segments_.empty() ? nullptr : *segments_.begin(); }

    // Takes the objects when the wait is satisfied and returns its result; otherwise nothing
    // and, in pollMs, how long the thread may sleep without a notification.
    bool evaluate(DWORD& result, DWORD& pollMs)
    {
        std::lock_guard<std::mutex> guard(waitLock());
        // Segments are locked in one order (by address), so two waits never hold them crosswise.
        std::vector<std::unique_ptr<SegmentLock>> locks;
        for (SharedSegment* segment : segments_)
            locks.push_back(std::make_unique<SegmentLock>(segment));

        bool satisfied = waitAll_ ? takeAll(result) : takeAny(result);
        if (satisfied)
            return true;
        pollMs = segments_.size() > 1 ? kForeignSegmentPollMs : INFINITE;
        for (const auto& object : objects_)
            pollMs = std::min(pollMs, object->pollInterval());
        return false;
    }

private:
    bool takeAny(DWORD& result)
    {
        for (size_t i = 0; i < objects_.size(); ++i) {
            if (!objects_[i]->signaled())
                continue;
            bool abandoned = objects_[i]->acquire();
            result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            return true;
        }
        return false;
    }

    bool takeAll(DWORD& result)
    {
        for (const auto& object : objects_)
            if (!object->signaled())
                return false;
        result = WAIT_OBJECT_0;
        for (size_t i = 0; i < objects_.size(); ++i)
            if (objects_[i]->acquire() && result == WAIT_OBJECT_0)
                result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        return true;
    }

    std::vector<std::shared_ptr<Waitable>> objects_;
    bool waitAll_;
    std::set<SharedSegment*> segments_;
};

DWORD waitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles)
        return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    std::vector<std::shared_ptr<Waitable>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = lookup<Waitable>(handles[i]);
        if (!object)
            return WAIT_FAILED;
        if (!object->canWait())
            return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
        objects.push_back(std::move(object));
    }

    // A thread that waits for in-process objects alone hears of every change through its wake
    // descriptor, so it may sleep in a helper of any of them.
    std::vector<const Waitable*> helpable;
    for (const auto& object : objects)
        helpable.push_back(object.get());
    for (const auto& object : objects)
        if (object->segment())
            helpable.clear();
    // A wait for one named object alone sleeps on that object's word; others on the segment's,
    // and so does an alertable one, which a routine queued to the thread must wake.
    const auto* source =
        objects.size() == 1 && !alertable ? dynamic_cast<const WakeSource*>(objects[0].get()) : nullptr;
    ObjectWake* own = source ? source->ownWake() : nullptr;
    Wait wait(std::move(objects), waitAll);
    SharedSegment* waking = own ? nullptr : wait.wakingSegment();
    std::atomic<uint32_t>& word = own ? own->changes : waking ? waking->changes() : localChanges();
    SharedWaiter registration(waking != nullptr);
    SegmentSleeper sleeper(own ? &own->sleepers : waking ? &waking->sleepers() : nullptr);
    const uint64_t start = monotonicMilliseconds();
    const uint64_t deadline = milliseconds == INFINITE ? 0 : start + milliseconds;
    uint64_t nextOwnerCheck = start + kOwnerPollMs;
    for (;;) {
        const Waitable* helped = nullptr;
        std::shared_ptr<WaitHelper> helper;
        for (const Waitable* object : helpable)
            if ((helper = helperOf(object))) {
                helped = object;
                break;
            }
        std::unique_ptr<HelperWake> helperWake = helper ? std::make_unique<HelperWake>() : nullptr;
        const bool helping = helperWake && helperWake->fd() >= 0;
        LocalWaiter local(waking == nullptr && !helping);
        // Read before looking, so a change made after the look wakes the sleep below at once.
        uint32_t seen = word.load();
        DWORD result = WAIT_FAILED;
        DWORD pollMs = INFINITE;
        // Owners are asked whether they live once a poll slice, and in the last look before a
        // timeout, so that a wait of any length still takes over an abandoned mutex.
        const uint64_t now = monotonicMilliseconds();
        const bool checkOwners = now >= nextOwnerCheck || (milliseconds != INFINITE && now >= deadline);
        if (checkOwners)
            nextOwnerCheck = now + kOwnerPollMs;
        ownerChecksDue() = checkOwners;
        const bool satisfied = wait.evaluate(result, pollMs);
        ownerChecksDue() = true;
        if (satisfied)
            return result;
        if (alertable && runApcs())
            return WAIT_IO_COMPLETION;
        DWORD sleepMs = pollMs;
        if (milliseconds != INFINITE) {
            DWORD left = remainingUntil(deadline);
            if (left == 0) {
                if (checkOwners)
                    return WAIT_TIMEOUT;
                continue;
            }
            sleepMs = std::min(sleepMs, left);
        }
        if (!helping)
            futexWait(word, seen, sleepMs, own != nullptr || waking != nullptr);
        else if (!helper->run(helperWake->fd(), sleepMs))
            clearWaitHelper(helped, helper.get());
    }
}

}  // namespace

std::mutex& waitLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::atomic<uint32_t>& localChanges()
{
    static std::atomic<uint32_t> changes{0};
    return changes;
}

std::atomic<int>& sharedWaiters()
{
    static std::atomic<int> waiters{0};
    return waiters;
}

void notifyWaiters()
{
    localChanges().fetch_add(1);
    if (LocalWaiter::localWaiters().load() > 0)
        futexWakeAll(localChanges(), false);
    wakeHelpers();
    if (sharedWaiters().load() > 0)
        SharedSegment::notifyAll();
}

void setWaitHelper(const Waitable* object, std::weak_ptr<WaitHelper> helper)
{
    Helpers& all = helpers();
    std::lock_guard<std::mutex> guard(all.lock);
    all.byObject[object] = std::move(helper);
}

void clearWaitHelper(const Waitable* object, const WaitHelper* helper)
{
    Helpers& all = helpers();
    std::lock_guard<std::mutex> guard(all.lock);
    auto it = all.byObject.find(object);
    if (it == all.byObject.end())
        return;
    auto current = it->second.lock();
    if (!current || current.get() == helper)
        all.byObject.erase(it);
}

void queueApc(DWORD threadId, std::function<void()> routine)
{
    std::shared_ptr<ApcQueue> queue = queueOf(threadId);
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->routines.push_back(std::move(routine));
    }
    notifyWaiters();
}

}  // namespace winapi

using namespace winapi;

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return waitForObjects(1, &hHandle, false, dwMilliseconds, false);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
    return waitForObjects(1, &hHandle, false, dwMilliseconds, bAlertable != FALSE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return waitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, false);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable)
{
    return waitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable)
{
    const uint64_t deadline = dwMilliseconds == INFINITE ? 0 : monotonicMilliseconds() + dwMilliseconds;
    if (!bAlertable) {
        if (dwMilliseconds == 0) {
            sched_yield();
            return 0;
        }
        // A private word nobody wakes: a plain sleep to the deadline.
        std::atomic<uint32_t> never{0};
        for (;;) {
            DWORD left = dwMilliseconds == INFINITE ? INFINITE : remainingUntil(deadline);
            if (left == 0)
                return 0;
            futexWait(never, 0, left, false);
        }
    }
    LocalWaiter local(true);
    for (;;) {
        uint32_t seen = localChanges().load();
        if (runApcs())
            return WAIT_IO_COMPLETION;
        DWORD left = dwMilliseconds == INFINITE ? INFINITE : remainingUntil(deadline);
        if (left == 0) {
            if (dwMilliseconds == 0)
                sched_yield();
            return 0;
        }
        futexWait(localChanges(), seen, left, false);
    }
}

void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData)
{
    if (!pfnAPC)
        return fail(ERROR_INVALID_PARAMETER, 0u);
    DWORD threadId = 0;
    if (hThread == currentThreadPseudoHandle()) {
        threadId = GetCurrentThreadId();
    } else {
        auto thread = lookup<Waitable>(hThread);
        if (!thread)
            return 0;
        threadId = thread->threadId();
        if (threadId == 0)
            return fail(ERROR_INVALID_HANDLE, 0u);
    }
    queueApc(threadId, [pfnAPC, dwData] { pfnAPC(dwData); });
    return 1;
}

}  // extern "C"
