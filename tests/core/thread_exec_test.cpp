#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/sync.h"
#include "core/thread_exec.h"
#include "core/unique_resource.h"

namespace {

// The work: how long to take, what to return, and the memory the worker writes at its end. With
// release set, the worker waits for that event first; finished is set by the run that brings runs
// to expected.
struct Work {
    DWORD sleep = 0;
    DWORD result = 0;
    bool raise = false;
    std::atomic<int> runs{0};
    HANDLE release = nullptr;
    int expected = 0;
    UniqueHandle finished{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

class Worker : public vthreadexec {
public:
    explicit Worker(Work* work) : vthreadexec(work), written_(std::make_unique<std::vector<char>>(64, 0)) {}

    DWORD execute() override
    {
        Work* w = static_cast<Work*>(work());
        if (w->release)
            WaitForSingleObject(w->release, INFINITE);
        Sleep(w->sleep);
        // Writes into this object's own heap memory after the wait: a worker that outlived its
        // object would show here under the address sanitizer.
        (*written_)[0] = 1;
        // The work may go once finished is set: nothing of it is read after.
        const bool raise = w->raise;
        const DWORD result = w->result;
        if (++w->runs == w->expected)
            SetEvent(w->finished.get());
        if (raise)
            throw vexception(L"worker failed");
        return result;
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
        const auto worker = std::make_shared<Worker>(&work);
        worker->begin();
        ASSERT_EQ(VSyncObject::waitForSingleObject(worker->handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(worker->exitCode(), c.expected);
        EXPECT_NE(worker->threadId(), 0u);
    }
}

TEST(WorkerThread, TerminatedMidWorkEndsWithTheGivenCode)
{
    Work work;
    work.sleep = 1500;
    const auto worker = std::make_shared<Worker>(&work);
    worker->begin();
    EXPECT_EQ(VSyncObject::waitForSingleObject(worker->handle(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
    worker->terminate(1);
    // Its end is asynchronous; once the handle is signalled the code is the one given.
    ASSERT_EQ(VSyncObject::waitForSingleObject(worker->handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(worker->exitCode(), 1u);
    EXPECT_LE(work.runs.load(), 1);
}

// The owner lets go of workers that have not ended (one stuck in a call that termination cannot
// stop) without waiting for them: each thread keeps the object until its call returns.
TEST(WorkerThread, AnOwnerThatLetsGoNeverWaitsAndTheThreadsKeepTheirObject)
{
    const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Work work;
    work.release = release.get();
    work.expected = 2;
    std::weak_ptr<Worker> left;
    {
        const auto worker = std::make_shared<Worker>(&work);
        left = worker;
        worker->begin();
        const DWORD first = worker->threadId();
        // A second start gives up the first handle and leaves its thread running beside the new one.
        worker->begin();
        EXPECT_NE(worker->threadId(), first);
    }
    EXPECT_FALSE(left.expired());
    EXPECT_EQ(work.runs.load(), 0);
    SetEvent(release.get());
    ASSERT_EQ(VSyncObject::waitForSingleObject(work.finished.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(work.runs.load(), 2);
}

TEST(WorkerThread, NeverStartedHoldsNoThreadAndOnlyASharedObjectStarts)
{
    Work work;
    const auto idle = std::make_shared<Worker>(&work);
    EXPECT_EQ(idle->handle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(idle->threadId(), 0u);
    // An object on the stack could go while its thread still runs.
    Worker onStack(&work);
    EXPECT_THROW(onStack.begin(), std::bad_weak_ptr);
    EXPECT_EQ(onStack.handle(), INVALID_HANDLE_VALUE);
}

// A worker that leaves an error code and an impersonation behind, or reads what it found.
class Leftovers : public vthreadexec {
public:
    struct Seen {
        DWORD lastError = 0;
        bool token = false;
    };
    explicit Leftovers(Seen* seen) : vthreadexec(seen) {}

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
            const auto dirty = std::make_shared<Leftovers>(nullptr);
            dirty->begin();
            ASSERT_EQ(VSyncObject::waitForSingleObject(dirty->handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
            ASSERT_EQ(dirty->exitCode(), 0u);
        }
        Leftovers::Seen seen;
        const auto clean = std::make_shared<Leftovers>(&seen);
        clean->begin();
        ASSERT_EQ(VSyncObject::waitForSingleObject(clean->handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(seen.lastError, 0u);
        EXPECT_FALSE(seen.token);
    }
}

}  // namespace
