// Threads: CreateThread and _beginthreadex, thread handles a wait can watch, exit codes, and
// TerminateThread.
//
// TerminateThread on Linux: a thread cannot be stopped safely from outside (killing it would leave
// locks held and memory half written; cancelling it would unwind through code that does not expect
// it). So TerminateThread only fixes the exit code that the thread will report; the thread runs on
// until its routine returns, and its handle is signalled then, not before. A caller that waits for
// the handle after terminating therefore never frees memory the thread may still write, and a
// thread that never returns keeps its handle unsignalled, as a thread that never ends would.
//
// Starting a system thread costs milliseconds on a loaded virtual machine, which a program that
// runs one short-lived thread per item of work (the open-file holder lookup) pays thousands of
// times. So the system threads are kept: one whose routine has returned waits a while for the
// next routine, and a CreateThread that finds one waiting hands it the routine in microseconds.
// The thread id is then that of the system thread, as Windows too hands ids out again. What a
// routine leaves on its thread is cleared before the next one runs where this library can clear
// it (last error, impersonation); thread-local variables of the program keep their values, a
// mutex a routine still holds when it returns stays held rather than abandoned, and an APC queued
// through the handle of an ended thread may run in a later routine of its system thread.
#include "internal.h"

#include <chrono>
#include <condition_variable>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <process.h>

namespace winapi {

namespace {

class ThreadObject : public Object, public Waitable {
public:
    bool signaled() override { return ended_; }
    DWORD threadId() const override { return tid_; }

    // Known at once when a waiting system thread takes the routine.
    void started(DWORD tid)
    {
        {
            std::lock_guard<std::mutex> guard(startLock_);
            tid_ = tid;
            started_ = true;
        }
        startChanged_.notify_all();
    }

    // The thread's own body: runs the routine and records how it ended. The thread's state is
    // cleared first; `parked` runs once the routine has returned and before the end is told, so
    // that the system thread waits for work again by the time the owner sees the end.
    template <typename Parked>
    void run(LPTHREAD_START_ROUTINE routine, LPVOID parameter, Parked parked)
    {
        started(static_cast<DWORD>(syscall(SYS_gettid)));
        SetLastError(ERROR_SUCCESS);
        const DWORD result = routine(parameter);
        RevertToSelf();
        parked();
        {
            std::lock_guard<std::mutex> guard(waitLock());
            if (!terminated_)
                exitCode_ = result;
            ended_ = true;
        }
        notifyWaiters();
    }

    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(startLock_);
        startChanged_.wait(lock, [this] { return started_; });
    }

    DWORD exitCode()
    {
        std::lock_guard<std::mutex> guard(waitLock());
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }

    BOOL terminate(DWORD code)
    {
        std::lock_guard<std::mutex> guard(waitLock());
        if (!ended_ && !terminated_) {
            terminated_ = true;
            exitCode_ = code;
        }
        return TRUE;
    }

private:
    std::mutex startLock_;
    std::condition_variable startChanged_;
    bool started_ = false;
    DWORD tid_ = 0;
    // Guarded by waitLock().
    bool ended_ = false;
    bool terminated_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

// The system threads waiting for a routine, most recently parked first.
class Pool {
public:
    // A routine for a waiting system thread; false when none waits.
    bool hand(const std::shared_ptr<ThreadObject>& thread, LPTHREAD_START_ROUTINE routine, LPVOID parameter)
    {
        DWORD tid = 0;
        {
            // Told under the lock: once it has the routine, the waiting thread may end at any time.
            std::lock_guard<std::mutex> guard(lock_);
            if (idle_.empty())
                return false;
            Waiting* waiting = idle_.back();
            idle_.pop_back();
            waiting->job = Job{thread, routine, parameter};
            tid = waiting->tid;
            waiting->wake.notify_one();
        }
        thread->started(tid);
        return true;
    }

    // The body of a system thread: the first routine, then the next ones handed to it.
    void serve(std::shared_ptr<ThreadObject> thread, LPTHREAD_START_ROUTINE routine, LPVOID parameter)
    {
        Waiting self;
        self.tid = static_cast<DWORD>(syscall(SYS_gettid));
        Job job{std::move(thread), routine, parameter};
        for (;;) {
            bool parked = false;
            job.thread->run(job.routine, job.parameter, [&] { parked = park(&self); });
            job = Job{};
            if (!parked || !waitForJob(&self, &job))
                return;
        }
    }

    // After a fork only the forking thread is left.
    void forget()
    {
        new (&lock_) std::mutex;
        idle_.clear();
    }

private:
    struct Job {
        std::shared_ptr<ThreadObject> thread;
        LPTHREAD_START_ROUTINE routine = nullptr;
        LPVOID parameter = nullptr;
    };
    struct Waiting {
        DWORD tid = 0;
        Job job;
        std::condition_variable wake;
    };

    static constexpr size_t kMostWaiting = 8;
    static constexpr std::chrono::seconds kWaitForWork{5};

    bool park(Waiting* self)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (idle_.size() >= kMostWaiting)
            return false;
        idle_.push_back(self);
        return true;
    }

    // False when no routine came in time: the thread is taken off the list and ends.
    bool waitForJob(Waiting* self, Job* job)
    {
        std::unique_lock<std::mutex> guard(lock_);
        self->wake.wait_for(guard, kWaitForWork, [self] { return self->job.thread != nullptr; });
        if (!self->job.thread) {
            for (auto it = idle_.begin(); it != idle_.end(); ++it)
                if (*it == self) {
                    idle_.erase(it);
                    break;
                }
            return false;
        }
        *job = std::move(self->job);
        self->job = Job{};
        return true;
    }

    std::mutex lock_;
    std::vector<Waiting*> idle_;
};

Pool& pool()
{
    // Leaked on purpose: waiting threads may still use it while the process exits.
    static Pool* instance = [] {
        auto* created = new Pool;
        pthread_atfork(nullptr, nullptr, [] { pool().forget(); });
        return created;
    }();
    return *instance;
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T /*dwStackSize*/,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId)
{
    if (!lpStartAddress || (dwCreationFlags & CREATE_SUSPENDED))
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    auto thread = std::make_shared<ThreadObject>();
    // The thread holds its object: the state outlives every handle while the thread runs.
    if (!pool().hand(thread, lpStartAddress, lpParameter)) {
        try {
            std::thread([thread, lpStartAddress, lpParameter] {
                pool().serve(thread, lpStartAddress, lpParameter);
            }).detach();
        } catch (const std::system_error&) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
        }
    }
    thread->waitStarted();
    if (lpThreadId)
        *lpThreadId = thread->threadId();
    return insertHandle(thread, lpThreadAttributes && lpThreadAttributes->bInheritHandle);
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    auto thread = lookup<ThreadObject>(hThread);
    if (!thread)
        return FALSE;
    return thread->terminate(dwExitCode);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    if (!lpExitCode)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto thread = lookup<ThreadObject>(hThread);
    if (!thread)
        return FALSE;
    *lpExitCode = thread->exitCode();
    return TRUE;
}

namespace {

struct BeginThreadStart {
    _beginthreadex_proc_type routine;
    void* argument;
};

DWORD WINAPI beginThreadEntry(LPVOID parameter)
{
    const BeginThreadStart start = *static_cast<BeginThreadStart*>(parameter);
    delete static_cast<BeginThreadStart*>(parameter);
    return start.routine(start.argument);
}

}  // namespace

uintptr_t _beginthreadex(void* security, unsigned /*stackSize*/, _beginthreadex_proc_type startAddress, void* argument,
                         unsigned initFlag, unsigned* threadId)
{
    auto* start = new BeginThreadStart{startAddress, argument};
    DWORD id = 0;
    HANDLE handle =
        CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), 0, beginThreadEntry, start, initFlag, &id);
    if (!handle) {
        delete start;
        errno = EINVAL;
        return 0;
    }
    if (threadId)
        *threadId = id;
    return reinterpret_cast<uintptr_t>(handle);
}

}  // extern "C"
