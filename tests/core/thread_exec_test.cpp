#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/sync.h"
#include "core/thread_exec.h"

namespace {

// The work: how long to take, what to return, and the memory the worker writes at its end.
struct Work {
    DWORD sleep = 0;
    DWORD result = 0;
    bool raise = false;
    std::atomic<int> runs{0};
};

class Worker : public vthreadexec {
public:
    explicit Worker(Work* work) : vthreadexec(work), written_(std::make_unique<std::vector<char>>(64, 0)) {}
    ~Worker() override { waitForThreads(); }

    DWORD execute() override
    {
        Work* w = static_cast<Work*>(work());
        Sleep(w->sleep);
        // Writes into this object's own heap memory after the sleep: a terminated worker that
        // outlived its object would show here under the address sanitizer.
        (*written_)[0] = 1;
        ++w->runs;
        if (w->raise)
            throw vexception(L"worker failed");
        return w->result;
    }

private:
    std::unique_ptr<std::vector<char>> written_;
};

TEST(WorkerThread, ExitCodeIsWhatExecuteReturned)
{
    const struct {
        DWORD result;
        bool raise;
        DWORD expected;
    } cases[] = {{0, false, 0}, {7, false, 7}, {7, true, 0}};
    for (const auto& c : cases) {
        Work work;
        work.result = c.result;
        work.raise = c.raise;
        Worker worker(&work);
        worker.begin();
        ASSERT_EQ(VSyncObject::waitForSingleObject(worker.handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(worker.exitCode(), c.expected);
        EXPECT_NE(worker.threadId(), 0u);
    }
}

TEST(WorkerThread, TerminatedMidWorkNeverOutlivesItsMemory)
{
    Work work;
    work.sleep = 1500;
    {
        Worker worker(&work);
        worker.begin();
        EXPECT_EQ(VSyncObject::waitForSingleObject(worker.handle(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
        worker.terminate(1);
        // Its end is asynchronous; once the handle is signalled the code is the one given.
        ASSERT_EQ(VSyncObject::waitForSingleObject(worker.handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(worker.exitCode(), 1u);
    }
    // Destroyed: whatever the worker still did happened before, never after.
    EXPECT_LE(work.runs.load(), 1);
}

TEST(WorkerThread, BeginAgainKeepsTheFirstThreadAndNeverStartedClosesNothing)
{
    Work work;
    work.sleep = 300;
    {
        Worker worker(&work);
        worker.begin();
        const HANDLE first = worker.handle();
        worker.begin();
        EXPECT_NE(worker.handle(), first);
    }
    // Destruction waited for both threads.
    EXPECT_EQ(work.runs.load(), 2);
    Worker idle(&work);
    EXPECT_EQ(idle.handle(), INVALID_HANDLE_VALUE);
}

// A worker that leaves an error code and an impersonation behind, or reads what it found.
class Leftovers : public vthreadexec {
public:
    struct Seen {
        DWORD lastError = 0;
        bool token = false;
    };
    explicit Leftovers(Seen* seen) : vthreadexec(seen) {}
    ~Leftovers() override { waitForThreads(); }

    DWORD execute() override
    {
        auto* seen = static_cast<Seen*>(work());
        if (!seen) {
            HANDLE process = nullptr;
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &process))
                return 1;
            const BOOL impersonated = ImpersonateLoggedOnUser(process);
            CloseHandle(process);
            SetLastError(ERROR_ACCESS_DENIED);
            return impersonated ? 0 : 1;
        }
        seen->lastError = GetLastError();
        HANDLE token = nullptr;
        seen->token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != FALSE;
        if (seen->token)
            CloseHandle(token);
        return 0;
    }
};

// Every thread starts clean, however its system thread was used before.
TEST(WorkerThread, StartsWithoutTheErrorOrImpersonationOfAnEarlierOne)
{
    for (int round = 0; round < 3; ++round) {
        {
            Leftovers dirty(nullptr);
            dirty.begin();
            ASSERT_EQ(VSyncObject::waitForSingleObject(dirty.handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
            ASSERT_EQ(dirty.exitCode(), 0u);
        }
        Leftovers::Seen seen;
        Leftovers clean(&seen);
        clean.begin();
        ASSERT_EQ(VSyncObject::waitForSingleObject(clean.handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(seen.lastError, 0u);
        EXPECT_FALSE(seen.token);
    }
}

}  // namespace
