/*
 * Checks pipe behaviour at two levels: first the raw Win32 pipe calls, then the Con pipe classes
 * and their connection attempts. The raw tests open both ends through createServer and openClient
 * and move data with readFrom and writeTo, which capture the error code along with the bytes. The
 * class tests mostly take a connected pair from Con::createPipe and let a second thread write,
 * because a write may block until the other end reads. Tests that need a second process run
 * themselves again as a child and pass the pipe name through the environment. The ConnectTries
 * tests replace the pause between attempts, so they can count pauses without spending the time.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/os_error.h"
#include "svcclient/pipe.h"

namespace {

// A fresh name for each call keeps tests from meeting another test's server, or one left by an
// earlier run.
std::wstring uniquePipeName() { return L"\\\\.\\pipe\\torvel-test-" + RunTime::uniqueName(true); }

// Owns one raw handle of a test.
using Handle = UniqueHandle;

// The server end both writes and reads whole messages, while a client still starts in byte mode
// and has to switch its own end.
constexpr DWORD kMessagePipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

// With the default of one instance, a second client finds the pipe busy. A failed creation returns
// INVALID_HANDLE_VALUE, which the tests see as a Handle that converts to false.
HANDLE createServer(const std::wstring& name, DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD pipeMode = kMessagePipe,
                    DWORD instances = 1)
{
    return CreateNamedPipeW(name.c_str(), openMode, pipeMode, instances, 4096, 4096, 0, nullptr);
}

// Opens without waiting: a missing or busy pipe fails at once, and the reason is in GetLastError,
// so callers check that before making another Win32 call.
HANDLE openClient(const std::wstring& name, DWORD flags = 0, DWORD access = GENERIC_READ | GENERIC_WRITE)
{
    return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The error is 0 when ok is set. The count can be above 0 even when ok is false, as when a read
// takes only part of a message; data stays empty for writes.
struct Result {
    BOOL ok;
    DWORD error;
    DWORD count;
    std::string data;
};

Result readFrom(HANDLE handle, DWORD size)
{
    std::string buffer(size, '\0');
    DWORD count = 0;
    // Clears any older code, so a failure that sets none shows up as 0 instead of borrowing the
    // error of an earlier call.
    SetLastError(0);
    BOOL ok = ReadFile(handle, buffer.data(), size, &count, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    // Cuts to the bytes received on failure too: a 4-byte read of a 10-byte message fails with
    // ERROR_MORE_DATA but still delivers 4 valid bytes.
    buffer.resize(count);
    return {ok, error, count, buffer};
}

Result writeTo(HANDLE handle, const std::string& data)
{
    DWORD count = 0;
    SetLastError(0);
    BOOL ok = WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &count, nullptr);
    return {ok, ok ? 0 : GetLastError(), count, {}};
}

// An OVERLAPPED with its own manual-reset event.
struct OverlappedRecord {
    OverlappedRecord()
    {
        // Manual reset matters: signalled() waits on this event and GetOverlappedResult may wait
        // on it again. An auto-reset event would be used up by the first wait, and the second
        // could hang.
        record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Hands the event to its owner, which closes it with the record; hEvent remains a borrowed
        // copy. The record must stay in place until its request ends, because the system writes
        // the outcome into it.
        event.reset(record.hEvent);
    }
    // With the default of 0 this only polls. The 0 it compares with is WAIT_OBJECT_0, so a
    // time-out and a failed wait both count as not signalled.
    bool signalled(DWORD milliseconds = 0) const { return WaitForSingleObject(record.hEvent, milliseconds) == 0; }
    OVERLAPPED record{};
    Handle event;
};

// ---- the Win32 pipe calls ----

TEST(NamedPipe, NoServerMeansFileNotFound)
{
    const std::wstring name = uniquePipeName();
    Handle client(openClient(name));
    EXPECT_FALSE(static_cast<bool>(client));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The 100 ms are not used up here: with no instance of the name there is nothing to wait for,
    // so the call fails at once with the same code as the open.
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedPipe, ClientBeforeConnectIsReportedConnected)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    ASSERT_TRUE(static_cast<bool>(server));
    Handle client(openClient(name));
    ASSERT_TRUE(static_cast<bool>(client));
    // A client that arrives between creation and this call makes it return FALSE, yet the
    // connection is good. Server code has to take ERROR_PIPE_CONNECTED as success, as the transfer
    // below shows.
    EXPECT_FALSE(ConnectNamedPipe(server.get(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(writeTo(client.get(), "hello").ok);
    EXPECT_EQ(readFrom(server.get(), 16).data, "hello");
}

TEST(NamedPipe, OverlappedConnectCompletesWhenClientArrives)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(static_cast<bool>(server));
    OverlappedRecord ov;
    // An overlapped connect reports its start as FALSE with ERROR_IO_PENDING; any other code would
    // mean that nothing is outstanding.
    EXPECT_FALSE(ConnectNamedPipe(server.get(), &ov.record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(ov.signalled());
    DWORD count = 0;
    // Asks without waiting, so a request still in progress shows as ERROR_IO_INCOMPLETE rather
    // than blocking the test before the client exists.
    EXPECT_FALSE(GetOverlappedResult(server.get(), &ov.record, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    Handle client(openClient(name));
    ASSERT_TRUE(static_cast<bool>(client));
    EXPECT_TRUE(ov.signalled(5000));
    EXPECT_TRUE(GetOverlappedResult(server.get(), &ov.record, &count, TRUE));
}

TEST(NamedPipe, BusyInstancesTurnAwayClientsUntilOneListens)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    ASSERT_TRUE(static_cast<bool>(server));
    // The client takes the only instance although the server never called ConnectNamedPipe; a
    // created instance already accepts one client.
    Handle first(openClient(name));
    ASSERT_TRUE(static_cast<bool>(first));

    Handle second(openClient(name));
    EXPECT_FALSE(static_cast<bool>(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 50));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // The delay gives the main thread time to enter its wait first. Disconnecting drops the first
    // client, but the instance becomes available only once ConnectNamedPipe listens again.
    std::thread relisten([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(DisconnectNamedPipe(server.get()));
        // The result is not checked because both outcomes are valid: TRUE if the client comes
        // during the call, or FALSE with ERROR_PIPE_CONNECTED if it came just before.
        ConnectNamedPipe(server.get(), nullptr);
    });
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER));
    // The wait only reports that an instance is free and reserves nothing, so the client still has
    // to open it; here no other client competes for it.
    second.reset(openClient(name));
    EXPECT_TRUE(static_cast<bool>(second));
    // Joined before the server handle is used again, so the read below cannot overlap the connect
    // on the other thread.
    relisten.join();
    EXPECT_TRUE(writeTo(second.get(), "next").ok);
    EXPECT_EQ(readFrom(server.get(), 16).data, "next");
}

TEST(NamedPipe, SeveralInstancesServeSeveralClients)
{
    const std::wstring name = uniquePipeName();
    Handle a(createServer(name, PIPE_ACCESS_DUPLEX, kMessagePipe, 2));
    Handle b(createServer(name, PIPE_ACCESS_DUPLEX, kMessagePipe, 2));
    ASSERT_TRUE(static_cast<bool>(a));
    ASSERT_TRUE(static_cast<bool>(b));
    // The limit of 2 covers all instances of the name, so a third creation fails with the same
    // code a client gets when every instance is taken.
    Handle third(createServer(name, PIPE_ACCESS_DUPLEX, kMessagePipe, 2));
    EXPECT_FALSE(static_cast<bool>(third));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    Handle one(openClient(name));
    Handle two(openClient(name));
    ASSERT_TRUE(static_cast<bool>(one));
    ASSERT_TRUE(static_cast<bool>(two));
    EXPECT_TRUE(writeTo(one.get(), "1").ok);
    EXPECT_TRUE(writeTo(two.get(), "2").ok);
    // Expects the first client on the first instance and the second on the second. Each read has
    // its own pipe, so the order in which the two operands are evaluated does not matter.
    EXPECT_EQ(readFrom(a.get(), 4).data + readFrom(b.get(), 4).data, "12");
}

TEST(NamedPipe, MessagesKeepTheirBoundaries)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle client(openClient(name));
    ASSERT_TRUE(static_cast<bool>(client));
    const std::string large(70000, 'L');
    // The 70000-byte message is far larger than the 4096-byte pipe buffers, so its write may block
    // until the server reads; on one thread that would be a deadlock.
    std::thread writer([&] {
        for (const std::string& message : {std::string("abc"), std::string("defgh"), large})
            EXPECT_EQ(writeTo(client.get(), message).count, message.size());
    });
    // The read has room for all three messages but returns just the first, even if the others are
    // already queued.
    EXPECT_EQ(readFrom(server.get(), 100000).data, "abc");
    EXPECT_EQ(readFrom(server.get(), 100000).data, "defgh");
    std::string received;
    Result part;
    // Allows the large message to arrive in parts: ERROR_MORE_DATA means the same message
    // continues, and the first successful read marks its end.
    do {
        part = readFrom(server.get(), 100000);
        received += part.data;
    } while (!part.ok && part.error == ERROR_MORE_DATA);
    EXPECT_TRUE(part.ok);
    EXPECT_EQ(received, large);
    writer.join();
}

TEST(NamedPipe, LongerMessageIsReadInPartsWithMoreData)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle client(openClient(name));
    ASSERT_TRUE(static_cast<bool>(client));
    ASSERT_TRUE(writeTo(client.get(), "0123456789").ok);
    ASSERT_TRUE(writeTo(client.get(), "next").ok);

    // Reading 10 bytes in pieces of 4 gives 4 and 4 with ERROR_MORE_DATA, then the last 2 with
    // success. The message "next" fits 4 bytes exactly and so succeeds at once.
    struct Step {
        BOOL ok;
        DWORD error;
        const char* data;
    } steps[] = {
        {FALSE, ERROR_MORE_DATA, "0123"},
        {FALSE, ERROR_MORE_DATA, "4567"},
        {TRUE, 0, "89"},
        {TRUE, 0, "next"},
    };
    for (const Step& step : steps) {
        Result r = readFrom(server.get(), 4);
        EXPECT_EQ(r.ok, step.ok) << step.data;
        EXPECT_EQ(r.error, step.error) << step.data;
        EXPECT_EQ(r.data, step.data);
    }

    // A client reads in byte mode until it asks for messages.
    ASSERT_TRUE(writeTo(server.get(), "abcdef").ok);
    // In byte mode the cut after 4 of 6 bytes is no error, and the remaining 2 come with the next
    // read; the same read in message mode fails further down.
    Result bytes = readFrom(client.get(), 4);
    EXPECT_TRUE(bytes.ok);
    EXPECT_EQ(bytes.data, "abcd");
    EXPECT_EQ(readFrom(client.get(), 4).data, "ef");
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr));
    ASSERT_TRUE(writeTo(server.get(), "abcdef").ok);
    EXPECT_EQ(readFrom(client.get(), 4).error, static_cast<DWORD>(ERROR_MORE_DATA));
}

TEST(NamedPipe, PeerGoneEndsThePipeBothWays)
{
    // Runs once with the client leaving and once with the server leaving, since both ends have to
    // report the same codes.
    for (bool clientCloses : {true, false}) {
        const std::wstring name = uniquePipeName();
        Handle server(createServer(name));
        Handle client(openClient(name));
        ASSERT_TRUE(static_cast<bool>(client));
        Handle& closing = clientCloses ? client : server;
        Handle& staying = clientCloses ? server : client;
        ASSERT_TRUE(writeTo(closing.get(), "last words").ok);
        // Closing a handle, unlike DisconnectNamedPipe, keeps data already written: the peer first
        // reads what is left and only then gets ERROR_BROKEN_PIPE.
        closing.reset();
        EXPECT_EQ(readFrom(staying.get(), 64).data, "last words");
        Result read = readFrom(staying.get(), 64);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << clientCloses;
        // Writing to a pipe whose reader is gone fails; it never raises a signal.
        Result write = writeTo(staying.get(), "anyone?");
        EXPECT_FALSE(write.ok);
        EXPECT_EQ(write.error, static_cast<DWORD>(ERROR_NO_DATA)) << clientCloses;
    }
}

TEST(NamedPipe, ClientOfADisconnectedServerIsNotConnected)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle client(openClient(name));
    ASSERT_TRUE(static_cast<bool>(client));
    // Disconnecting cuts the client off while its handle is still open, so both ends see
    // ERROR_PIPE_NOT_CONNECTED instead of the broken pipe that a closed peer leaves.
    EXPECT_TRUE(DisconnectNamedPipe(server.get()));
    EXPECT_EQ(readFrom(client.get(), 8).error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(readFrom(server.get(), 8).error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
}

TEST(NamedPipe, OverlappedReadCompletesThroughItsEvent)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle client(openClient(name, FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(static_cast<bool>(client));
    OverlappedRecord ov;
    char buffer[16] = {};
    // The byte count pointer is null because the count is not known when an overlapped call
    // returns; GetOverlappedResult supplies it afterwards.
    EXPECT_FALSE(ReadFile(client.get(), buffer, sizeof buffer, nullptr, &ov.record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(ov.signalled());

    ASSERT_TRUE(writeTo(server.get(), "reply").ok);
    EXPECT_TRUE(ov.signalled(5000));
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(client.get(), &ov.record, &count, TRUE));
    EXPECT_EQ(std::string(buffer, count), "reply");
}

TEST(NamedPipe, HandleItselfSignalsARequestWithoutEvent)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle client(openClient(name, FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(static_cast<bool>(client));
    // Without an event, the system signals the file handle itself on completion. That is clear
    // only while one request is outstanding, since the handle cannot tell which of several has
    // finished.
    OVERLAPPED ov{};
    char buffer[16] = {};
    EXPECT_FALSE(ReadFile(client.get(), buffer, sizeof buffer, nullptr, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(client.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_TRUE(writeTo(server.get(), "done").ok);
    EXPECT_EQ(WaitForSingleObject(client.get(), 5000), WAIT_OBJECT_0);
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(client.get(), &ov, &count, TRUE));
    EXPECT_EQ(std::string(buffer, count), "done");
}

TEST(NamedPipe, CancelledReadLeavesTheBufferAlone)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle client(openClient(name, FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(static_cast<bool>(client));
    OverlappedRecord ov;
    char buffer[16];
    // Fills the buffer with a known byte, so even a single byte written by the cancelled read
    // would show in the last comparison.
    std::memset(buffer, '-', sizeof buffer);
    EXPECT_FALSE(ReadFile(client.get(), buffer, sizeof buffer, nullptr, &ov.record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // CancelIo reaches only requests started by the calling thread, which is why the read and the
    // cancel are both made here.
    EXPECT_TRUE(CancelIo(client.get()));
    DWORD count = 0;
    // Cancelling only asks for an end. Waiting here makes sure the system has finished with the
    // record and the buffer before either is looked at or reused.
    EXPECT_FALSE(GetOverlappedResult(client.get(), &ov.record, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // The next read receiving the message shows it went nowhere else.
    ASSERT_TRUE(writeTo(server.get(), "late").ok);
    OverlappedRecord next;
    char fresh[16] = {};
    // The message may already be there or still be on its way, so immediate success and
    // ERROR_IO_PENDING are both accepted; GetOverlappedResult then handles either case.
    BOOL done = ReadFile(client.get(), fresh, sizeof fresh, nullptr, &next.record);
    EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    EXPECT_TRUE(GetOverlappedResult(client.get(), &next.record, &count, TRUE));
    EXPECT_EQ(std::string(fresh, count), "late");
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '-'));
}

// A parent test hands its pipe name to the child process it runs.
int runChildWithPipe(const std::string& test, const std::wstring& name)
{
    // Set in this process so that the child inherits it, and removed again after the run so that
    // no later child picks up an old name. The result is the child's exit code, 0 for a passed
    // test.
    SetEnvironmentVariableW(L"TORVEL_TEST_PIPE_NAME", name.c_str());
    const int code = testsupport::runChildTest(test);
    SetEnvironmentVariableW(L"TORVEL_TEST_PIPE_NAME", nullptr);
    return code;
}

std::wstring pipeNameFromParent()
{
    // Widens byte by byte, which is right for ASCII names only. Without the variable the name is
    // empty.
    const char* name = std::getenv("TORVEL_TEST_PIPE_NAME");
    return name ? std::wstring(name, name + std::strlen(name)) : std::wstring();
}

TEST(NamedPipe, ClientInAnotherProcess)
{
    const std::string self = "NamedPipe.ClientInAnotherProcess";
    // The same test body runs in both processes: the child takes this branch and returns, while
    // the parent creates the server and starts the child.
    if (testsupport::isChildTest(self)) {
        Handle client(openClient(pipeNameFromParent()));
        ASSERT_TRUE(static_cast<bool>(client));
        EXPECT_TRUE(writeTo(client.get(), "from the child").ok);
        return;
    }
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    ASSERT_EQ(runChildWithPipe(self, name), 0);
    // The child has already ended here; its message waited in the pipe, and the end of the pipe is
    // reported only after that message has been read.
    EXPECT_EQ(readFrom(server.get(), 64).data, "from the child");
    EXPECT_EQ(readFrom(server.get(), 64).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(NamedPipe, NameOfAServerThatEndedIsFree)
{
    const std::string self = "NamedPipe.NameOfAServerThatEndedIsFree";
    if (testsupport::isChildTest(self)) {
        // Left open on purpose: the process ends with its server.
        HANDLE server = createServer(pipeNameFromParent());
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        return;
    }
    const std::wstring name = uniquePipeName();
    ASSERT_EQ(runChildWithPipe(self, name), 0);
    Handle client(openClient(name));
    EXPECT_FALSE(static_cast<bool>(client));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The first-instance flag makes creation fail if any instance of the name still exists, so
    // success shows that nothing of the child's server is left.
    Handle server(createServer(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE));
    ASSERT_TRUE(static_cast<bool>(server));
    client.reset(openClient(name));
    EXPECT_TRUE(static_cast<bool>(client));
}

TEST(NamedPipe, FirstInstanceFlagRefusesAnExistingName)
{
    if (testsupport::underWine())
        GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name, PIPE_ACCESS_DUPLEX, kMessagePipe, 2));
    ASSERT_TRUE(static_cast<bool>(server));
    // The limit of 2 leaves room for this instance, so the refusal can come only from the flag and
    // not from the instance count.
    Handle second(createServer(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessagePipe, 2));
    EXPECT_FALSE(static_cast<bool>(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(AnonymousPipe, CarriesBytesAndEnds)
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    Handle reader(readEnd);
    Handle writer(writeEnd);
    HANDLE inheritable = nullptr;
    // The pipe is created without security attributes, so its own handles are not inheritable; the
    // TRUE here makes just the duplicate inheritable.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), writeEnd, GetCurrentProcess(), &inheritable, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
    Handle copy(inheritable);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(inheritable, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));

    EXPECT_TRUE(writeTo(copy.get(), "through the copy").ok);
    EXPECT_EQ(readFrom(reader.get(), 64).data, "through the copy");
    // The pipe ends only when the last write handle is closed. With either the original or the
    // copy still open, the read below would wait for data instead of failing.
    writer.reset();
    copy.reset();
    EXPECT_EQ(readFrom(reader.get(), 64).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// ---- the pipe classes ----

// Writes on another thread: a pipe made without a buffer holds each write until it is read.
class BackgroundWriter {
public:
    // The messages are copied into the thread but the pipe is only referenced, so the pipe has to
    // outlive this object. Declaring the writer after the pipe ensures that, as locals are
    // destroyed in reverse order.
    BackgroundWriter(Con::Pipe& pipe, std::vector<std::string> messages, bool closeAfter = false)
        : thread_([&pipe, messages, closeAfter] {
              try {
                  for (const std::string& m : messages)
                      EXPECT_EQ(pipe.write(m.data(), static_cast<DWORD>(m.size()), true), m.size());
                  if (closeAfter)
                      pipe.close(false);
              } catch (const vexception& e) {
                  // An exception leaving a thread function would end the whole process, so it is
                  // turned into a test failure here.
                  ADD_FAILURE() << "write failed: " << std::string(e.message.begin(), e.message.end());
              }
          })
    {
    }
    // Leaving the scope waits for all writes to finish. The test must therefore have read enough
    // by then, or the join never returns.
    ~BackgroundWriter() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(Pipe, PairCarriesWhatTheClientWrites)
{
    for (bool overlapped : {false, true}) {
        std::unique_ptr<Con::Pipe> server;
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(server, client, false, overlapped);
        ASSERT_TRUE(server && client);
        {
            // Closes the client after the last message, because readAll gathers data across
            // messages until the pipe ends. The block joins the writer before the pair is replaced
            // further down.
            BackgroundWriter writer(*client, {"hello ", "world"}, true);
            EXPECT_EQ(server->readAll(), "hello world") << overlapped;
        }
        EXPECT_TRUE(server->finished());

        // Each pair has a name of its own, so a second pair can be made at once.
        Con::createPipe(server, client, false, overlapped);
        BackgroundWriter writer(*client, {"x"});
        char c = 0;
        EXPECT_EQ(server->read(&c, 1, true), 1u);
    }
}

TEST(Pipe, FinishedEndMovesNothing)
{
    for (bool overlapped : {false, true}) {
        std::unique_ptr<Con::Pipe> server;
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(server, client, false, overlapped);
        client->close(false);
        EXPECT_TRUE(client->finished());
        EXPECT_FALSE(client->hasHandle());
        // Writing to an end that was closed moves 0 bytes and does not throw, even though the
        // whole transfer is asked for.
        EXPECT_EQ(client->write("x", 1, true), 0u);
        char buffer[8];
        // The server's first read finds the pipe ended, all or not.
        EXPECT_EQ(server->read(buffer, sizeof buffer, true), 0u);
        EXPECT_TRUE(server->finished());
        EXPECT_EQ(server->read(buffer, sizeof buffer, false), 0u);
    }
}

// Three bytes for a four-byte read throw when all are demanded and are returned as a short count
// otherwise. The second round uses the same pair, so the failed read must leave it usable.
TEST(Pipe, ShortTransferWithAllIsAnError)
{
    for (bool overlapped : {false, true}) {
        std::unique_ptr<Con::Pipe> server;
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(server, client, false, overlapped);
        char buffer[4];
        {
            BackgroundWriter writer(*client, {"abc"});
            if (const auto e = testsupport::thrown<vexception>([&] { server->read(buffer, 4, true); })) {
                EXPECT_EQ(e->message, L"Completed only 3 of 4 bytes");
                ASSERT_EQ(e->trace.size(), 1u);
                EXPECT_EQ(e->trace.front().function,
                          overlapped ? "Con::OverlappedPipe::internalComplete" : "Con::Pipe::read");
            }
        }
        BackgroundWriter writer(*client, {"abc"});
        EXPECT_EQ(server->read(buffer, 4, false), 3u);
    }
}

TEST(Pipe, OneOverlappedTransferAtATime)
{
    std::unique_ptr<Con::Pipe> server;
    std::unique_ptr<Con::Pipe> client;
    Con::createPipe(server, client, false, true);
    // The cast to a reference throws std::bad_cast if the pair is not of the overlapped kind, so a
    // wrong type cannot pass unnoticed.
    auto& end = dynamic_cast<Con::OverlappedPipe&>(*server);
    char buffer[8];
    std::memset(buffer, '-', sizeof buffer);
    // A return of 0 with idle() false means the read has started and is pending. From here the
    // buffer belongs to the transfer until complete() has ended it.
    EXPECT_EQ(end.beginRead(buffer, sizeof buffer, false), 0u);
    EXPECT_FALSE(end.idle());
    if (const auto e = testsupport::thrown<vexception>([&] { end.beginRead(buffer, sizeof buffer, false); })) {
        EXPECT_EQ(e->message, L"Previous request has not completed!");
    }

    // A time-out cancels the transfer; nothing reaches the buffer afterwards: the next read
    // receives what is written.
    EXPECT_EQ(end.complete(nullptr, 20, false), 0u);
    EXPECT_TRUE(end.idle());
    if (const auto e = testsupport::thrown<vexception>([&] { end.complete(nullptr, 20, false); })) {
        EXPECT_EQ(e->message, L"Previous request has completed!");
    }
    BackgroundWriter writer(*client, {"late"});
    char fresh[4];
    EXPECT_EQ(end.read(fresh, sizeof fresh, true), 4u);
    EXPECT_EQ(std::string(fresh, sizeof fresh), "late");
    EXPECT_EQ(std::string(buffer, sizeof buffer), "--------");
}

TEST(Pipe, CancelEventStopsTheWait)
{
    std::unique_ptr<Con::Pipe> server;
    std::unique_ptr<Con::Pipe> client;
    Con::createPipe(server, client, false, true);
    auto& end = dynamic_cast<Con::OverlappedPipe&>(*server);
    // Created already signalled, so the wait below ends at once in spite of INFINITE. A cancelled
    // wait returns 0 like an ended pipe, but finished() stays false.
    Handle cancel(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    char buffer[8];
    EXPECT_EQ(end.beginRead(buffer, sizeof buffer, false), 0u);
    EXPECT_EQ(end.complete(cancel.get(), INFINITE, false), 0u);
    EXPECT_TRUE(end.idle());
    EXPECT_FALSE(end.finished());
}

TEST(Pipe, OutstandingTransferThatEndsIsShort)
{
    for (bool all : {true, false}) {
        std::unique_ptr<Con::Pipe> server;
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(server, client, false, true);
        auto& end = dynamic_cast<Con::OverlappedPipe&>(*server);
        char buffer[8];
        // The read is already pending when the client goes. Demanding all 8 bytes then throws with
        // 0 of 8, unlike a read that starts on an ended pipe, which returns 0 in
        // FinishedEndMovesNothing.
        EXPECT_EQ(end.beginRead(buffer, sizeof buffer, all), 0u);
        client.reset();
        if (all) {
            if (const auto e = testsupport::thrown<vexception>([&] { end.complete(nullptr, INFINITE, true); })) {
                EXPECT_EQ(e->message, L"Completed only 0 of 8 bytes");
            }
        } else {
            EXPECT_EQ(end.complete(nullptr, INFINITE, false), 0u);
        }
        EXPECT_TRUE(end.finished());
        EXPECT_TRUE(end.idle());
    }
}

TEST(Pipe, CloneIsAPlainInheritableEnd)
{
    for (bool overlapped : {false, true}) {
        std::unique_ptr<Con::Pipe> server;
        std::unique_ptr<Con::Pipe> client;
        Con::createPipe(server, client, false, overlapped);
        std::unique_ptr<Con::Pipe> copy = server->clone();
        // typeid compares the exact dynamic type, so a copy of a derived class would fail here
        // where a dynamic_cast would accept it.
        EXPECT_TRUE(typeid(*copy) == (overlapped ? typeid(Con::OverlappedPipe) : typeid(Con::Pipe)));
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(copy->handle(), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
        ASSERT_TRUE(GetHandleInformation(server->handle(), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

        // Destroying the copy neither flushes nor disconnects the server end.
        copy.reset();
        BackgroundWriter writer(*client, {"still"});
        char buffer[5];
        EXPECT_EQ(server->read(buffer, 5, true), 5u);
    }
}

// The client's error code tells the two ways of closing apart: a plain close leaves a broken pipe,
// while a disconnect first leaves the client's handle not connected.
TEST(Pipe, ServerCloseDisconnectsUnlessAskedNotTo)
{
    for (bool noDisconnect : {true, false}) {
        const std::wstring name = uniquePipeName();
        Con::ServerPipe server(Con::ServerPipe::create(name, PIPE_ACCESS_DUPLEX, kMessagePipe, 1, 0, 0, 0, nullptr));
        Handle client(openClient(name));
        ASSERT_TRUE(static_cast<bool>(client));
        // The client is already there, so connect() has to accept that state instead of failing or
        // waiting for another one.
        server.connect();
        server.close(noDisconnect);
        EXPECT_TRUE(server.finished());
        EXPECT_EQ(readFrom(client.get(), 8).error,
                  static_cast<DWORD>(noDisconnect ? ERROR_BROKEN_PIPE : ERROR_PIPE_NOT_CONNECTED));
    }
}

TEST(Pipe, OverlappedServerWaitsForItsClient)
{
    const std::wstring name = uniquePipeName();
    Con::ServerOverlappedPipe server(Con::ServerOverlappedPipe::create(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                                       kMessagePipe, 1, 0, 0, 0, nullptr));
    Handle client;
    // The delay makes it likely that connect() really has to wait. The thread assigns the client
    // handle, so the test looks at it only after the join.
    std::thread arrive([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.reset(openClient(name));
    });
    server.connect();
    arrive.join();
    ASSERT_TRUE(static_cast<bool>(client));
    std::thread writer([&] { EXPECT_TRUE(writeTo(client.get(), "hi").ok); });
    char buffer[2];
    EXPECT_EQ(server.read(buffer, 2, true), 2u);
    writer.join();
}

TEST(Pipe, MessageLargerThanTheReadFails)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Con::ClientOverlappedPipe client(
        Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, PIPE_READMODE_MESSAGE, 1));
    ASSERT_TRUE(writeTo(server.get(), "four").ok);
    uint32_t length = 0;
    EXPECT_EQ(client.read(&length, 4, true), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&length), 4), "four");
    // Eight bytes meet a four-byte read in message mode. The rest of the message makes the read
    // throw with the Win32 code, rather than return the first 4 bytes as if they were complete.
    ASSERT_TRUE(writeTo(server.get(), "too long").ok);
    if (const auto e = testsupport::thrown<vosexception>([&] { client.read(&length, 4, true); })) {
        EXPECT_EQ(e->code, static_cast<DWORD>(ERROR_MORE_DATA));
    }
}

// ---- connection attempts ----

// Replaces the pause between connection attempts for one test, recording each one.
class ConnectTries : public testing::Test {
protected:
    // The hook is a plain function pointer without a context argument, so the running test is
    // reached through the static active_, which is set before the hook can be called.
    void SetUp() override
    {
        active_ = this;
        previous_ = Con::setConnectPause(&record);
    }
    void TearDown() override
    {
        // Puts the earlier pause back before active_ is cleared; in the other order a late call to
        // record would go through a null pointer.
        Con::setConnectPause(previous_);
        active_ = nullptr;
    }

    static void record(DWORD milliseconds)
    {
        // Recorded before the callback runs, so the callback's argument counts from 1 and includes
        // the current pause. Nothing sleeps here, so ten pauses of 500 ms cost no real time.
        active_->pauses.push_back(milliseconds);
        if (active_->onPause)
            active_->onPause(active_->pauses.size());
    }

    std::vector<DWORD> pauses;
    std::function<void(size_t)> onPause;

private:
    static ConnectTries* active_;
    Con::ConnectPause previous_ = nullptr;
};

ConnectTries* ConnectTries::active_ = nullptr;

using testsupport::osError;

TEST_F(ConnectTries, MissingServerIsTriedWithPauses)
{
    const std::wstring name = uniquePipeName();
    vosexception e = osError([&] { Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ, 0, 0, 10); });
    EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const std::wstring where = L" at Unable to connect to pipe " + name;
    ASSERT_GE(e.message.size(), where.size());
    EXPECT_EQ(e.message.substr(e.message.size() - where.size()), where);
    EXPECT_EQ(e.toString(), win32ErrorText(ERROR_FILE_NOT_FOUND, (L"Unable to connect to pipe " + name).c_str()) +
                                L"\n   at (Con::ClientOverlappedPipe::create line 518)");
    // Each of the ten failed attempts is followed by a pause, the last one included.
    EXPECT_EQ(pauses, std::vector<DWORD>(10, 500));

    pauses.clear();
    // The synchronous client reports a missing pipe without going through the pause hook, although
    // ten tries are allowed.
    e = osError([&] { Con::ClientPipe::create(name.c_str(), GENERIC_READ, 0, 10); });
    EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.toString(), win32ErrorText(ERROR_FILE_NOT_FOUND, (L"Unable to connect to pipe " + name).c_str()) +
                                L"\n   at (Con::ClientPipe::create line 189)");
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ConnectTries, NoTriesMakeNoAttempt)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    for (int tries : {0, -1}) {
        try {
            Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ, 0, 0, tries);
            ADD_FAILURE() << "no exception";
        } catch (const vosexception&) {
            ADD_FAILURE() << "a Win32 error without an attempt";
        } catch (const vexception& e) {
            EXPECT_EQ(e.message, L"Unable to connect to pipe " + name);
        }
    }
    // The server's only instance is still free.
    Handle client(openClient(name));
    EXPECT_TRUE(static_cast<bool>(client));
}

TEST_F(ConnectTries, ServerThatComesLateIsFound)
{
    const std::wstring name = uniquePipeName();
    Handle server;
    // The server appears during the third pause: three attempts fail, the fourth connects, and so
    // three pauses are recorded out of the ten tries allowed.
    onPause = [&](size_t count) {
        if (count == 3)
            server.reset(createServer(name));
    };
    Con::ClientOverlappedPipe client(
        Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, PIPE_READMODE_MESSAGE, 10));
    EXPECT_EQ(pauses, std::vector<DWORD>(3, 500));
    ASSERT_TRUE(writeTo(server.get(), "found").ok);
    char buffer[5];
    EXPECT_EQ(client.read(buffer, 5, true), 5u);
}

TEST_F(ConnectTries, BusyServerIsWaitedFor)
{
    const std::wstring name = uniquePipeName();
    Handle server(createServer(name));
    Handle first(openClient(name));
    ASSERT_TRUE(static_cast<bool>(first));

    // Still busy after the wait: one short pause, then the busy error.
    vosexception e = osError([&] { Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ, 0, 0, 1); });
    EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_PIPE_BUSY));
    // A busy pipe gets a pause of 50 ms, against 500 ms for a missing one.
    EXPECT_EQ(pauses, std::vector<DWORD>{50});
    try {
        Con::ClientPipe::create(name.c_str(), GENERIC_READ, 0, 1);
        ADD_FAILURE() << "no exception";
    } catch (const vosexception&) {
        ADD_FAILURE() << "the synchronous client reports a busy pipe without a code";
    } catch (const vexception& e) {
        EXPECT_EQ(e.message, L"Unable to connect to pipe " + name);
    }

    // Freed during the wait: the next attempt connects without a pause.
    pauses.clear();
    // Frees the only instance while the client below is waiting for it. The join afterwards keeps
    // the server handle in use by one thread at a time.
    std::thread relisten([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DisconnectNamedPipe(server.get());
        ConnectNamedPipe(server.get(), nullptr);
    });
    Con::ClientOverlappedPipe client(Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ, 0, 0, 3));
    relisten.join();
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(client.hasHandle());
}

TEST_F(ConnectTries, ModeThatDoesNotFitIsRefused)
{
    const std::wstring name = uniquePipeName();
    // The server is of byte type, so the client can connect but cannot switch to reading messages.
    // The error therefore comes from setting the mode, not from opening the pipe.
    Handle server(createServer(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE));
    vosexception e = osError([&] {
        Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, PIPE_READMODE_MESSAGE, 1);
    });
    EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_NE(e.message.find(L"Unable to set mode of pipe " + name), std::wstring::npos);
}

void setTryCount(DWORD value)
{
    // Writes to the 32-bit registry view of the whole machine, so the value outlives the process
    // and a test has to set it back itself.
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeConnectTryCount", value);
}

void setTryCountText(const wchar_t* text)
{
    // The tests pass a string that takes more than the 4 bytes of a DWORD, so it cannot be read as
    // a count.
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeConnectTryCount", text);
}

// A value short enough for a count but of another type.
void setTryCountBytes()
{
    registry config(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false);
    // Two bytes would fit into a count, so only the REG_BINARY type gives the value away. Were it
    // accepted anyway, the result would be 7 and the test would notice.
    const BYTE bytes[2] = {7, 0};
    ASSERT_EQ(RegSetValueExW(config.key.get(), L"PipeConnectTryCount", 0, REG_BINARY, bytes, sizeof bytes),
              ERROR_SUCCESS);
}

TEST_F(ConnectTries, ConfiguredCountIsReadEverySixteenthCall)
{
    const std::string self = "ConnectTries.ConfiguredCountIsReadEverySixteenthCall";
    if (!testsupport::isChildTest(self)) {
        // The count lives for the process: a fresh one makes this test's first call the first.
        setTryCount(3);
        const int code = testsupport::runChildTest(self);
        // Reset before the result is checked, so a failing child does not leave its count behind;
        // 0 stands for the count the caller passes.
        setTryCount(0);
        EXPECT_EQ(code, 0);
        return;
    }

    // The first call reads the count, which overrides even a caller's single attempt.
    const std::wstring name = uniquePipeName();
    EXPECT_EQ(osError([&] { Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ, 0, 0, 1); }).code,
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The caller allows one attempt but the stored 3 wins, giving three pauses.
    EXPECT_EQ(pauses, std::vector<DWORD>(3, 500));

    // The create call above counts as the first call. The value is read at calls 1, 17, 33 and so
    // on, 16 apart, so this counter has to match the real number of calls exactly.
    int calls = 1;
    // Calls until the given call number has been made and returns the result of the last one. It
    // returns 0 if that number was already reached, so the steps must be in rising order.
    auto callUntil = [&](int last) {
        int result = 0;
        while (calls < last) {
            result = pipeConnectTryCount(10);
            ++calls;
        }
        return result;
    };
    struct Step {
        const char* change;
        std::function<void()> apply;
        int call;
        int expected;
    };
    // Each change shows only at the next reading: 5 is stored after call 1, call 16 still gives 3,
    // and call 17 gives 5. The text at call 33 is ignored and 5 stays; at call 49 the stored 0
    // lets the caller's 10 through.
    const Step before[] = {
        {"raised to 5, not read yet", [] { setTryCount(5); }, 16, 3},
        {"read at the 17th call", nullptr, 17, 5},
        {"a text too long for a count", [] { setTryCountText(L"too long"); }, 33, 5},
        {"zero: the caller's count", [] { setTryCount(0); }, 49, 10},
        {"negative, not read yet", [] { setTryCount(0xFFFFFFFFu); }, 64, 10},
    };
    for (const Step& step : before) {
        // A step without a change only moves on to its call number, so an empty function must not
        // be invoked.
        if (step.apply)
            step.apply();
        EXPECT_EQ(callUntil(step.call), step.expected) << step.change;
    }

    // A negative count makes no attempt at all.
    pauses.clear();
    try {
        // This is call 65, the one that reads the stored 0xFFFFFFFF. Taken as a signed number it
        // is -1, so no attempt and no pause follow.
        Con::ClientOverlappedPipe::create(name.c_str(), GENERIC_READ, 0, 0, 10);
        ADD_FAILURE() << "no exception";
    } catch (const vosexception&) {
        ADD_FAILURE() << "a Win32 error without an attempt";
    } catch (const vexception& e) {
        EXPECT_EQ(e.message, L"Unable to connect to pipe " + name);
    }
    // Counts the create call, which asked for the number of tries itself; without this the later
    // steps would be off by one.
    ++calls;
    EXPECT_TRUE(pauses.empty());

    // Call 81 reads the 2. Call 97 meets the binary value, keeps 2 and stops further reading, so
    // the 4 is still not seen at call 129, although calls 113 and 129 would otherwise have read
    // it.
    const Step after[] = {
        {"two", [] { setTryCount(2); }, 81, 2},
        {"a short value of another type ends the re-reading", [] { setTryCountBytes(); }, 97, 2},
        {"four, never read", [] { setTryCount(4); }, 129, 2},
    };
    for (const Step& step : after) {
        step.apply();
        EXPECT_EQ(callUntil(step.call), step.expected) << step.change;
    }
}

}  // namespace
