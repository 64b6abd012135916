// Threads: CreateThread and _beginthreadex, thread handles a wait can watch, exit codes, and
// TerminateThread.
//
// TerminateThread on Linux: a thread cannot be stopped safely from outside (killing it would leave
// locks held and memory half written; cancelling it would unwind through code that does not expect
// it). So TerminateThread only fixes the exit code that the thread will report; the thread runs on
// until its routine returns, and its handle is signalled then, not before. A caller that waits for
// the handle after terminating therefore never frees memory the thread may still write, and a
// thread that never returns keeps its handle unsignalled, as a thread that never ends would.
#include "internal.h"

#include <condition_variable>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <process.h>

namespace winapi {

namespace {

class ThreadObject : public Object, public Waitable {
public:
    bool signaled() override { return ended_; }
    DWORD threadId() const override { return tid_; }

    // The thread's own body: reports its id, runs the routine and records how it ended.
    void run(LPTHREAD_START_ROUTINE routine, LPVOID parameter)
    {
        {
            std::lock_guard<std::mutex> guard(startLock_);
            tid_ = static_cast<DWORD>(syscall(SYS_gettid));
            started_ = true;
        }
        startChanged_.notify_all();
        const DWORD result = routine(parameter);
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
    try {
        // The thread holds its object: the state outlives every handle while the thread runs.
        std::thread([thread, lpStartAddress, lpParameter] { thread->run(lpStartAddress, lpParameter); }).detach();
    } catch (const std::system_error&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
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
    HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), 0, beginThreadEntry, start, initFlag,
                                 &id);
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
