// A thread that waits for a pending pipe read wakes for whatever ends its wait: the reply or
// its event set by another thread; and a read that nobody waits for any longer still completes
// on its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/strings.h"
#include "core/unique_resource.h"

namespace {

std::wstring uniquePipeName() { return L"\\\\.\\pipe\\torvel-wait-" + RunTime::uniqueName(true); }

// A message pipe with an overlapped client that has one read pending.
struct PendingRead {
    PendingRead()
        : name(uniquePipeName()),
          server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)),
          client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr)),
          event(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        std::memset(buffer, 0, sizeof buffer);
        record.hEvent = event.get();
        started =
            !ReadFile(client.get(), buffer, sizeof buffer, nullptr, &record) && GetLastError() == ERROR_IO_PENDING;
    }

    bool reply(const std::string& text)
    {
        DWORD count = 0;
        return WriteFile(server.get(), text.data(), static_cast<DWORD>(text.size()), &count, nullptr) != FALSE;
    }

    // The read's outcome once it is over: its text, or the error it ended with.
    std::string outcome()
    {
        DWORD count = 0;
        if (!GetOverlappedResult(client.get(), &record, &count, TRUE))
            return "error " + std::to_string(GetLastError());
        return std::string(buffer, count);
    }

    std::wstring name;
    UniqueHandle server;
    UniqueHandle client;
    UniqueHandle event;
    OVERLAPPED record{};
    char buffer[32];
    bool started = false;
};

}  // namespace

TEST(PipeWait, WaiterForTheReadWakesForWhateverEndsTheWait)
{
    struct Case {
        const char* what;
        // Done by another thread while this one waits for the read's event alone.
        std::function<void(PendingRead&)> act;
        std::string outcome;  // of the read afterwards
    };
    const Case cases[] = {
        {"the reply", [](PendingRead& p) { p.reply("reply"); }, "reply"},
        {"the event set by hand", [](PendingRead& p) { SetEvent(p.event.get()); },
         "error " + std::to_string(ERROR_OPERATION_ABORTED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingRead pending;
        ASSERT_TRUE(pending.started);
        std::thread other([&] {
            Sleep(100);  // the waiter is asleep by now; were it not, the wait returns at once all the same
            c.act(pending);
        });
        EXPECT_EQ(WaitForSingleObject(pending.event.get(), 10000), WAIT_OBJECT_0);
        other.join();
        // A read still pending ends before its buffer goes.
        CancelIo(pending.client.get());
        EXPECT_EQ(pending.outcome(), c.outcome);
    }
}

// A waiter that gave up, or a read nobody ever waited for, leaves the read to complete when
// the reply comes.
TEST(PipeWait, ReadCompletesAfterItsWaiterGaveUp)
{
    PendingRead pending;
    ASSERT_TRUE(pending.started);
    EXPECT_EQ(WaitForSingleObject(pending.event.get(), 30), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(pending.reply("late"));
    // Nobody waits on the event now (a wait of no time only looks): it is set all the same.
    for (int i = 0; i < 1000 && WaitForSingleObject(pending.event.get(), 0) != WAIT_OBJECT_0; ++i)
        Sleep(5);
    EXPECT_EQ(WaitForSingleObject(pending.event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(pending.outcome(), "late");

    // The event serves the next read: a wait for it finishes that read, not the finished one.
    ResetEvent(pending.event.get());
    std::memset(pending.buffer, 0, sizeof pending.buffer);
    ASSERT_FALSE(ReadFile(pending.client.get(), pending.buffer, sizeof pending.buffer, nullptr, &pending.record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    std::thread replier([&] {
        Sleep(50);
        pending.reply("second");
    });
    EXPECT_EQ(WaitForSingleObject(pending.event.get(), 10000), WAIT_OBJECT_0);
    replier.join();
    EXPECT_EQ(pending.outcome(), "second");

    // With no read pending, a wait for the event sleeps as any other and times out.
    ResetEvent(pending.event.get());
    EXPECT_EQ(WaitForSingleObject(pending.event.get(), 30), static_cast<DWORD>(WAIT_TIMEOUT));
}
