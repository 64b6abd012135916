/*
 * Checks events, mutexes, critical sections, handle copies and the exclusive-task guard, partly
 * through the wrapper classes and partly through raw Win32 calls on the same handles. Where a
 * signal has to arrive during a wait, a helper thread sleeps briefly and then sets it; it is
 * joined before the stack objects it refers to go away. Two tests start the test program again,
 * and the child runs the same test body but takes the other branch. Named objects are visible to
 * other threads and processes, so no two tests use the same name.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "support/child_process.h"

namespace {

// Limits for timed checks: generous upwards, since a loaded machine only ever makes waits longer.
constexpr ULONGLONG kClockSlackMs = 20;

// Reads the tick count, which moves in steps of some 10 to 16 ms, so a measured time can come out
// slightly shorter than the real one. Lower bounds in the tests therefore add kClockSlackMs.
class Stopwatch {
public:
    ULONGLONG elapsed() const { return GetTickCount64() - start_; }

private:
    ULONGLONG start_ = GetTickCount64();
};

// Queues a routine to the calling thread that runs at its next alertable wait.
struct Callback {
    explicit Callback(DWORD sleepMs = 0) : sleepMs(sleepMs)
    {
        // The queue holds a bare pointer to this object, so the object must stay where it is until
        // the routine has run. A test that leaves the routine pending has to make an alertable
        // wait before the object goes out of scope.
        EXPECT_TRUE(QueueUserAPC(&Callback::run, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(this)));
    }
    static void CALLBACK run(ULONG_PTR self)
    {
        auto* callback = reinterpret_cast<Callback*>(self);
        // A plain Sleep is not alertable, so no other queued routine starts inside this one. The
        // time spent here passes while the interrupted wait is suspended.
        Sleep(callback->sleepMs);
        callback->ran = true;
    }
    DWORD sleepMs;
    bool ran = false;
};

// A handle value that names no object.
const HANDLE kBogusHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234));

TEST(SyncTest, TimedWaitReturnsTimeoutAtItsLimit)
{
    VEvent event(true, false, nullptr);
    // A limit of 0 is a pure poll, while 150 makes the thread really sleep.
    for (DWORD limit : {0u, 150u}) {
        SCOPED_TRACE(limit);
        Stopwatch watch;
        EXPECT_EQ(event.waitForSingleObject(limit), static_cast<DWORD>(WAIT_TIMEOUT));
        // The slack is added to the left side because the values are unsigned: with a limit of 0,
        // subtracting 20 would wrap round to a huge number.
        EXPECT_GE(watch.elapsed() + kClockSlackMs, limit);
        // lock reports a timeout as false, where the wait itself returns the Win32 code.
        EXPECT_FALSE(event.lock(0));
    }
}

TEST(SyncTest, SignalEndsTheWaitEarlyAndUnlockResetsTheEvent)
{
    VEvent event(true, false, nullptr);
    std::thread setter([&] {
        Sleep(50);
        SetEvent(event.handle());
    });
    Stopwatch watch;
    EXPECT_EQ(event.waitForSingleObject(20000), WAIT_OBJECT_0);
    // The signal comes after about 50 ms. The bound lies far above that for slow machines, yet
    // well below the limit of 20000, so a wait that noticed the signal only at its limit would
    // fail.
    EXPECT_LT(watch.elapsed(), 10000u);
    setter.join();

    EXPECT_TRUE(event.lock(0));  // manual reset: still signalled
    EXPECT_TRUE(event.unlock());
    EXPECT_FALSE(event.lock(0));
}

TEST(SyncTest, WaitAnyTakesTheLowestSignalledIndex)
{
    VEvent first(false, false, nullptr), second(false, true, nullptr), third(false, true, nullptr);
    const HANDLE handles[] = {first.handle(), second.handle(), third.handle()};
    // Two of the three auto-reset events start signalled. The first call returns index 1 and
    // resets that event alone, the second then finds index 2, and the third finds nothing left.
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(3, handles, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(3, handles, false, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(3, handles, false, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(SyncTest, WaitAllTakesNothingUntilEveryObjectIsSignalled)
{
    VEvent ready(false, true, nullptr), late(false, false, nullptr);
    const HANDLE handles[] = {ready.handle(), late.handle()};
    // The failed wait must leave ready signalled. Had it consumed the event, the wait for both
    // below would time out, because nothing sets ready a second time.
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(2, handles, true, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread setter([&] {
        Sleep(50);
        SetEvent(late.handle());
    });
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(2, handles, true, 20000), WAIT_OBJECT_0);
    setter.join();
    // Both auto-reset events were consumed together.
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(2, handles, false, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(SyncTest, NamedAndUnnamedObjectsMixInOneWait)
{
    VEvent local(true, false, nullptr);
    VEvent named(true, false, L"torvel_sync_test_mixed_event");
    VMutex mutex(false, L"torvel_sync_test_mixed_mutex");
    const HANDLE handles[] = {local.handle(), named.handle()};

    std::thread setter([&] {
        Sleep(50);
        SetEvent(named.handle());
    });
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(2, handles, false, 20000), WAIT_OBJECT_0 + 1);
    setter.join();

    // The named event is manual-reset and still signalled from before, and the mutex is free, so
    // setting local completes the set. The successful wait also takes the mutex, which is why it
    // is unlocked afterwards.
    SetEvent(local.handle());
    const HANDLE all[] = {local.handle(), named.handle(), mutex.handle()};
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(3, all, true, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.unlock());
}

TEST(SyncTest, InvalidHandleFailsMultipleWaitButThrowsFromSingleWait)
{
    // The multiple wait hands the failure back as a return value, whereas the single wait turns it
    // into an exception whose trace starts with the throwing function.
    EXPECT_EQ(VSyncObject::waitForMultipleObjects(1, &kBogusHandle, false, 0), WAIT_FAILED);
    try {
        VSyncObject::waitForSingleObject(kBogusHandle, 0);
        FAIL() << "no exception";
    } catch (const VInvalidHandleException& e) {
        EXPECT_NE(e.message.find(L"Wait for single object"), std::wstring::npos);
        EXPECT_EQ(e.trace.front().function, "VSyncObject::waitForSingleObject");
    }
}

TEST(SyncTest, CallbackDuringWaitResumesItForTheTimeLeftOnly)
{
    struct Case {
        DWORD callbackMs;
        DWORD limit;
    };
    // A callback inside the limit, and one that outlasts it (the wait then only polls once more).
    for (const Case c : {Case{300, 1000}, Case{1200, 1000}}) {
        SCOPED_TRACE(c.callbackMs);
        VEvent event(true, false, nullptr);
        // Queued before the wait begins, so it runs as soon as the wait becomes alertable.
        Callback callback(c.callbackMs);
        Stopwatch watch;
        EXPECT_EQ(event.waitForSingleObject(c.limit), static_cast<DWORD>(WAIT_TIMEOUT));
        // Read once, so that both bounds judge the same value.
        const ULONGLONG elapsed = watch.elapsed();
        EXPECT_TRUE(callback.ran);
        EXPECT_GE(elapsed + kClockSlackMs, std::max(c.limit, c.callbackMs));
        EXPECT_LT(elapsed, c.limit + c.callbackMs - 100) << "the wait started over after the callback";
    }
}

TEST(SyncTest, InfiniteWaitGoesOnAfterCallback)
{
    VEvent event(false, false, nullptr);
    Callback callback;
    std::thread setter([&] {
        Sleep(200);
        SetEvent(event.handle());
    });
    // The routine is already queued and interrupts the wait at once, while the event is set only
    // after 200 ms. The wrapper must therefore go back to waiting and not return
    // WAIT_IO_COMPLETION to its caller.
    EXPECT_EQ(event.waitForSingleObject(INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(callback.ran);
    setter.join();
}

TEST(SyncTest, CancelableSleepKeepsToItsTimeAcrossCallbacks)
{
    Stopwatch watch;
    cancelableSleep(0);
    EXPECT_LT(watch.elapsed(), 1000u);

    Callback callback(100);
    Stopwatch sleepWatch;
    cancelableSleep(300);
    EXPECT_TRUE(callback.ran);
    EXPECT_GE(sleepWatch.elapsed() + kClockSlackMs, 300u);
    // The callback uses 100 of the 300 ms. A sleep that began again afterwards would last 400 ms,
    // so the bound sits just below that.
    EXPECT_LT(sleepWatch.elapsed(), 390u);
}

TEST(SyncTest, OnlyAlertableWaitsRunCallbacksAndSignalComesFirst)
{
    VEvent event(true, false, nullptr);
    Callback callback;
    // A wait that is not alertable leaves the routine queued, so the next call can still run it.
    // That one is alertable and runs it even with a limit of zero.
    EXPECT_EQ(WaitForSingleObjectEx(event.handle(), 0, FALSE), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(callback.ran);
    EXPECT_EQ(WaitForSingleObjectEx(event.handle(), 0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_TRUE(callback.ran);

    SetEvent(event.handle());
    Callback pending;
    // An object that is already signalled satisfies the wait before queued routines are looked at,
    // so the routine stays pending.
    EXPECT_EQ(WaitForSingleObjectEx(event.handle(), 0, TRUE), WAIT_OBJECT_0);
    EXPECT_FALSE(pending.ran);
    // Drains the queue while pending still exists; otherwise a later alertable wait on this thread
    // would run the routine on a dead stack object.
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_TRUE(pending.ran);
}

// A routine queued by another thread while the thread already sleeps in an alertable wait for a
// named object wakes it: the object's own changes are not the only thing such a wait hears of.
TEST(SyncTest, RoutineQueuedDuringAlertableWaitForNamedObjectRunsAtOnce)
{
    // Shared by both threads without a lock: the waiting thread and its routine write result and
    // ran, and the test reads them after that thread has ended. The process id in the name keeps
    // simultaneous runs of the program apart.
    struct Waiter {
        std::wstring name = L"torvel-test-alertable-" + std::to_wstring(GetCurrentProcessId());
        DWORD result = WAIT_FAILED;
        bool ran = false;
    } waiter;
    VEvent event(true, false, waiter.name.c_str());
    const auto wait = [](LPVOID self) -> DWORD {
        auto* w = static_cast<Waiter*>(self);
        // Opens the event by name, so the thread waits through a handle of its own on the object
        // the test created.
        VEvent same(true, false, w->name.c_str());
        w->result = WaitForSingleObjectEx(same.handle(), INFINITE, TRUE);
        return 0;
    };
    HANDLE thread = CreateThread(nullptr, 0, wait, &waiter, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Most likely queued while the wait sleeps; queued before it, the test passes as well.
    Sleep(200);
    EXPECT_TRUE(QueueUserAPC([](ULONG_PTR flag) { reinterpret_cast<Waiter*>(flag)->ran = true; }, thread,
                             reinterpret_cast<ULONG_PTR>(&waiter)));
    // A lost wake-up leaves the thread asleep: the event then ends its wait.
    const bool woken = WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(woken);
    // Lets the thread finish even when the wake-up was lost. Without this the infinite wait below
    // would hang, and the thread uses waiter, which lives on this stack.
    if (!woken)
        SetEvent(event.handle());
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(waiter.result, woken ? WAIT_IO_COMPLETION : WAIT_OBJECT_0);
    EXPECT_TRUE(waiter.ran);
}

TEST(SyncTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt)
{
    VMutex mutex(false, nullptr);
    // Each successful lock by the owner adds one level, so two unlocks are needed, and the third
    // one below fails.
    ASSERT_TRUE(mutex.lock(0));
    ASSERT_TRUE(mutex.lock(0));

    std::thread other([&] {
        EXPECT_FALSE(mutex.lock(0));
        // The raw call reports failure by its return value and the thread's last error, which must
        // be read before another call changes it. The wrapper's unlock throws for the same error.
        EXPECT_FALSE(ReleaseMutex(mutex.handle()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    });
    other.join();

    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());
    try {
        mutex.unlock();
        FAIL() << "released a mutex it no longer owned";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_NOT_OWNER));
        EXPECT_NE(e.message.find(L"ReleaseMutex"), std::wstring::npos);
    }
}

TEST(SyncTest, MutexOfEndedThreadIsHandedOnAsAbandoned)
{
    VMutex mutex(false, nullptr);
    std::thread owner([&] { EXPECT_TRUE(mutex.lock(0)); });
    owner.join();

    // WAIT_ABANDONED still hands over ownership and clears the abandoned state. The next wait is
    // thus an ordinary recursive one, and two unlocks are due.
    EXPECT_EQ(mutex.waitForSingleObject(5000), WAIT_ABANDONED);
    EXPECT_EQ(mutex.waitForSingleObject(0), WAIT_OBJECT_0);  // now simply held, twice
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());

    std::thread again([&] { EXPECT_TRUE(mutex.lock(0)); });
    again.join();
    // lock counts an abandoned mutex as acquired and returns true.
    EXPECT_TRUE(mutex.lock(5000));
}

TEST(SyncTest, NamesOpenTheSameObjectOfTheirKindOnly)
{
    const wchar_t* name = L"torvel_sync_test_names";
    // Created already owned by this thread, which the timeout in the other thread and the release
    // through a second handle both rely on.
    VMutex mutex(true, name);

    const UniqueHandle same(CreateMutexW(nullptr, FALSE, name));
    ASSERT_NE(same.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // A name without a prefix lies in the session's Local namespace, so both spellings reach one
    // object.
    const UniqueHandle local(CreateMutexW(nullptr, FALSE, L"Local\\torvel_sync_test_names"));
    ASSERT_NE(local.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    std::thread other([&] { EXPECT_EQ(WaitForSingleObject(local.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)); });
    other.join();
    EXPECT_TRUE(ReleaseMutex(same.get()));  // the owner may release through any handle

    struct Case {
        const char* what;
        std::function<HANDLE()> open;
        DWORD error;
    };
    // Events and mutexes share one namespace, so a name taken by one kind cannot be used for the
    // other. A backslash after an unknown prefix counts as a path that does not exist.
    const Case cases[] = {
        {"event over a mutex's name", [&] { return CreateEventW(nullptr, TRUE, FALSE, name); }, ERROR_INVALID_HANDLE},
        {"mutex opened as event", [&] { return OpenEventW(SYNCHRONIZE, FALSE, name); }, ERROR_INVALID_HANDLE},
        {"missing name", [] { return OpenMutexW(SYNCHRONIZE, FALSE, L"torvel_sync_test_missing"); },
         ERROR_FILE_NOT_FOUND},
        {"nested name", [] { return CreateMutexW(nullptr, FALSE, L"torvel\\sync"); }, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.open(), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    try {
        VEvent event(true, false, name);
        FAIL() << "created an event over a mutex's name";
    } catch (const VInvalidHandleException& e) {
        EXPECT_NE(e.message.find(L"Create event with name 'torvel_sync_test_names'"), std::wstring::npos);
    }
}

TEST(SyncTest, NamedMutexExcludesThreadsHoldingSeparateHandles)
{
    int counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            // Each worker has its own handle, so exclusion has to come from the shared name.
            VMutex mutex(false, L"torvel_sync_test_exclusion");
            for (int i = 0; i < 500; ++i) {
                ASSERT_TRUE(mutex.lock(INFINITE));
                // The read and the write are kept apart on purpose: if two threads were inside
                // together, one would overwrite the other's step and the total would fall below 4
                // * 500 = 2000.
                int seen = counter;
                if (i % 50 == 0)
                    Sleep(1);  // let the others pile up behind the owner
                counter = seen + 1;
                mutex.unlock();
            }
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(counter, 2000);
}

TEST(SyncTest, HandleOpenedForWaitingCannotSetTheEvent)
{
    const wchar_t* name = L"torvel_sync_test_access";
    VEvent event(true, false, name);
    // The two handles carry complementary rights: SYNCHRONIZE permits waiting and
    // EVENT_MODIFY_STATE permits setting. Rights belong to the handle, so each fails at the
    // other's task although both name one event.
    const UniqueHandle waitOnly(OpenEventW(SYNCHRONIZE, FALSE, name));
    const UniqueHandle modifyOnly(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    ASSERT_NE(waitOnly.get(), nullptr);
    ASSERT_NE(modifyOnly.get(), nullptr);

    EXPECT_FALSE(SetEvent(waitOnly.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WaitForSingleObject(modifyOnly.get(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_TRUE(SetEvent(modifyOnly.get()));
    EXPECT_EQ(WaitForSingleObject(waitOnly.get(), 0), WAIT_OBJECT_0);
}

TEST(SyncTest, MutexLeftByEndedProcessIsAbandonedToWaiter)
{
    const wchar_t* mutexName = L"torvel_sync_test_abandoned_mutex";
    const wchar_t* readyName = L"torvel_sync_test_abandoned_ready";
    if (testsupport::isChildTest("SyncTest.MutexLeftByEndedProcessIsAbandonedToWaiter")) {
        VMutex mutex(false, mutexName);
        ASSERT_TRUE(mutex.lock(0));
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName);
        ASSERT_NE(ready, nullptr);
        SetEvent(ready);
        // Gives the parent time to enter its wait while the mutex is still held.
        Sleep(200);
        return;  // the process ends holding the mutex
    }
    // Both objects must exist before the child starts: the child opens the ready event and does
    // not create it, and the parent's handle keeps the mutex alive once the child has ended.
    VMutex mutex(false, mutexName);
    VEvent ready(true, false, readyName);
    int childExit = -1;
    std::thread child(
        [&] { childExit = testsupport::runChildTest("SyncTest.MutexLeftByEndedProcessIsAbandonedToWaiter"); });
    ASSERT_EQ(ready.waitForSingleObject(60000), WAIT_OBJECT_0);
    // The child holds the mutex now; this wait outlasts it.
    EXPECT_EQ(mutex.waitForSingleObject(60000), WAIT_ABANDONED);
    child.join();
    EXPECT_EQ(childExit, 0);
    EXPECT_TRUE(mutex.unlock());
}

TEST(SyncTest, NamedEventSetByAnotherProcessWakesWaiter)
{
    const wchar_t* name = L"torvel_sync_test_cross_process_event";
    if (testsupport::isChildTest("SyncTest.NamedEventSetByAnotherProcessWakesWaiter")) {
        // Makes it likely that the parent is already waiting. If it is not, the auto-reset event
        // stays signalled until the parent's wait takes it, so the result is the same.
        Sleep(100);
        const UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
        ASSERT_NE(event.get(), nullptr);
        EXPECT_TRUE(SetEvent(event.get()));
        return;
    }
    // Created before the child is launched, since the child's OpenEventW fails for a name that
    // does not exist yet.
    VEvent event(false, false, name);
    int childExit = -1;
    std::thread child(
        [&] { childExit = testsupport::runChildTest("SyncTest.NamedEventSetByAnotherProcessWakesWaiter"); });
    EXPECT_EQ(event.waitForSingleObject(60000), WAIT_OBJECT_0);
    child.join();
    EXPECT_EQ(childExit, 0);
}

TEST(SyncTest, ExclusiveTaskThatTimesOutNeitherRunsNorReleases)
{
    const wchar_t* name = L"torvel_sync_test_exclusive";
    VEvent taken(true, false, nullptr), done(true, false, nullptr);
    std::atomic<bool> releasedByHolder{false};
    std::thread holder([&] {
        // The holder has to be a separate thread, because a mutex is recursive and the test's own
        // thread would otherwise get straight through.
        const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, name));
        SetEvent(taken.handle());
        WaitForSingleObject(done.handle(), INFINITE);
        releasedByHolder = ReleaseMutex(mutex.get()) != FALSE;
    });
    ASSERT_EQ(taken.waitForSingleObject(20000), WAIT_OBJECT_0);
    {
        ExclusiveTask task;
        try {
            task.Initialize(name, 100);
            FAIL() << "went on without the mutex";
        } catch (const vosexception& e) {
            EXPECT_EQ(e.code, static_cast<DWORD>(WAIT_TIMEOUT));
            EXPECT_NE(e.message.find(L"WaitForSingleObject failed for mutex torvel_sync_test_exclusive"),
                      std::wstring::npos);
        }
    }
    SetEvent(done.handle());
    holder.join();
    // The holder's release succeeds only if it still owned the mutex after the failed task was
    // destroyed.
    EXPECT_TRUE(releasedByHolder);

    // Free now: the guard holds it until it goes.
    auto tryFromOtherThread = [&] {
        DWORD result = 0;
        std::thread other([&] {
            const UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, name));
            result = WaitForSingleObject(mutex.get(), 0);
            if (result == WAIT_OBJECT_0)
                ReleaseMutex(mutex.get());
        });
        other.join();
        return result;
    };
    {
        ExclusiveTask task;
        task.Initialize(name, INFINITE);
        EXPECT_EQ(tryFromOtherThread(), static_cast<DWORD>(WAIT_TIMEOUT));
        ExclusiveTask nested;
        // The guards go in reverse order, nested first, and each gives back its own level.
        nested.Initialize(name, 0);  // recursive for the owner
    }
    // A named object vanishes with its last handle, so this one makes sure that the probe's
    // OpenMutexW finds the name.
    const UniqueHandle keep(CreateMutexW(nullptr, FALSE, name));
    EXPECT_EQ(tryFromOtherThread(), WAIT_OBJECT_0);
}

TEST(SyncTest, DuplicateGivesASecondHandleToTheSameObject)
{
    // Both values that stand for no handle come back as INVALID_HANDLE_VALUE, without an
    // exception.
    EXPECT_EQ(VHandle::duplicate(nullptr).get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(VHandle::duplicate(INVALID_HANDLE_VALUE).get(), INVALID_HANDLE_VALUE);

    VEvent event(true, false, nullptr);
    const UniqueHandle copy = VHandle::duplicate(event.handle());
    ASSERT_NE(copy.get(), event.handle());
    EXPECT_TRUE(SetEvent(copy.get()));
    EXPECT_TRUE(event.lock(0));
}

TEST(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    VCriticalSection section;
    auto othersMayEnter = [&] {
        bool entered = false;
        std::thread other([&] {
            entered = section.try_lock();
            if (entered)
                section.unlock();
        });
        other.join();
        return entered;
    };
    section.lock();
    EXPECT_TRUE(section.try_lock());
    // Two levels were taken, so one unlock must still keep other threads out; the second lets them
    // in.
    section.unlock();
    EXPECT_FALSE(othersMayEnter());
    section.unlock();
    EXPECT_TRUE(othersMayEnter());

    int counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The guard holds the section until the end of each pass. The counter is a plain
                // int, so 4 * 20000 = 80000 is reached reliably only if no two increments overlap.
                const HeldSection guard = section.acquire();
                ++counter;
            }
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(counter, 80000);
}

}  // namespace
