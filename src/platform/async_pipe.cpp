// The output pipes of a child: made under a fresh name each, and read together, driven by their
// completion events, so that a child filling one pipe never blocks while the parent waits on the other.
#include <atomic>
#include <utility>

#include "core/exception.h"
#include "core/format.h"
#include "core/ntdll.h"
#include "core/sync.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/execute.h"

namespace RunTime {

namespace {

constexpr DWORD kReadSize = 1024;
constexpr DWORD kConnectWait = 5000;

// Atomic because pipes may be made on several threads; it tells apart names built within the same
// clock tick.
std::atomic<uint32_t> nameCounter{0};

std::wstring pipeName()
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME time{};
    SystemTimeToFileTime(&now, &time);
    // The sum may wrap, which does no harm to a seed. It also stands in for the random number when
    // RtlRandom is not available.
    ULONG seed = time.dwHighDateTime + time.dwLowDateTime;
    const ULONG random = ntdll::RtlRandom ? ntdll::RtlRandom(&seed) : seed;
    const uint32_t count = ++nameCounter;
    return formatString(L"\\\\.\\pipe\\TorvelWin32.Pipes.%X%X%X%X", GetCurrentThreadId(), time.dwLowDateTime, random,
                        count);
}

// Win32 calls report a missing handle in both ways; a stream without a pipe starts as ended.
bool noPipe(HANDLE pipe) { return !pipe || pipe == INVALID_HANDLE_VALUE; }

// One stream's reading state for the length of one call.
struct Stream {
    HANDLE pipe;
    Overlapped& overlapped;
    std::string& text;
    // The system writes here while a read is outstanding, so the Stream must stay in place until
    // that read is collected or abandoned.
    char buffer[kReadSize];
    bool ended;
    // True from a started read until its result is fetched, even if the read completed at once.
    bool outstanding = false;
};

void issueRead(Stream& stream, int resetLine, int readLine)
{
    // The event of a running read must not be reset, or its completion could be lost and the wait
    // would not wake.
    if (stream.outstanding)
        return;
    // Done before the test for the end: an ended stream's event would otherwise stay signalled and
    // wake each later wait for nothing.
    THROW_IF_WIN32_BOOL_FALSE(ResetEvent(stream.overlapped.event()), L"Unable to reset event",
                              "RunTime::asyncReadTaskOutput", resetLine);
    if (stream.ended)
        return;
    // A read that completes at once signals the event as well, so its bytes also go through the
    // wait and collect.
    if (ReadFile(stream.pipe, stream.buffer, kReadSize, nullptr, stream.overlapped.get())) {
        stream.outstanding = true;
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        stream.outstanding = true;
    else if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
        stream.ended = true;
    else
        THROW_WIN32(error, L"Unable to read pipe", "RunTime::asyncReadTaskOutput", readLine);
}

void collect(Stream& stream, const std::string& other, bool sameText, uint64_t limit, int line)
{
    stream.outstanding = false;
    DWORD n = 0;
    if (!GetOverlappedResult(stream.pipe, stream.overlapped.get(), &n, TRUE)) {
        const DWORD error = GetLastError();
        if (error != ERROR_HANDLE_EOF && error != ERROR_BROKEN_PIPE)
            THROW_WIN32(error, L"Unable to read pipe", "RunTime::asyncReadTaskOutput", line);
        // A broken pipe means that the writing end has been closed, which is the normal end of a
        // child's output.
        stream.ended = true;
        return;
    }
    // One text given for both streams counts twice, as the two lengths are added.
    const uint64_t held = stream.text.size() + (sameText ? stream.text.size() : other.size());
    // Past the limit the bytes are dropped but reading goes on, so the child is not blocked. The
    // test precedes the append, so the limit can be passed by part of a chunk: with 2000 and full
    // chunks, 1024 and 2048 are held, then no more.
    if (n > 0 && held < limit)
        stream.text.append(stream.buffer, n);
}

// No read may still use a buffer once the call returns.
void abandon(Stream& stream)
{
    if (!stream.outstanding)
        return;
    // CancelIo affects reads issued by the calling thread, which is the one running the loop. It
    // merely requests the cancellation; the waiting call below returns once the buffer is no
    // longer in use.
    CancelIo(stream.pipe);
    DWORD ignored = 0;
    GetOverlappedResult(stream.pipe, stream.overlapped.get(), &ignored, TRUE);
    stream.outstanding = false;
}

}  // namespace

// Both ends are built in locals and handed over at the end, so after an exception server and
// client are empty.
void createAsyncPipe(UniqueHandle& server, UniqueHandle& client, LPSECURITY_ATTRIBUTES securityAttributes,
                     DWORD bufferSize, Overlapped& overlapped)
{
    server.reset();
    client.reset();
    UniqueHandle serverEnd;
    std::wstring name;
    // A name already in use is tried again under a new one, a bounded number of times.
    for (int attempt = 0;; ++attempt) {
        name = pipeName();
        // One instance is allowed, so a name in use makes the call fail. The parent's end just
        // reads, and overlapped, as the reading loop requires.
        serverEnd.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, bufferSize, bufferSize, 0,
                                         securityAttributes));
        if (serverEnd)
            break;
        if (attempt + 1 >= kPipeNameAttempts)
            THROW_LAST_ERROR(L"Unable to create pipe", "RunTime::createAsyncPipe", 46);
    }
    // Opened without the overlapped flag, so the child can write to it with ordinary blocking
    // calls.
    UniqueHandle clientEnd(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!clientEnd)
        THROW_LAST_ERROR(formatString(L"Unable to open pipe (%s)", name), "RunTime::createAsyncPipe", 50);
    // The client is already open at this point, so a zero return with ERROR_PIPE_CONNECTED is
    // success and needs no wait.
    if (!ConnectNamedPipe(serverEnd.get(), overlapped.get())) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            const DWORD result = VSyncObject::waitForSingleObject(overlapped.event(), kConnectWait);
            if (result == WAIT_TIMEOUT)
                THROW_WIN32(ERROR_TIMEOUT, formatString(L"Unable to wait while pipe connected (%s)", name),
                            "RunTime::createAsyncPipe", 67);
            if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
                throw vexception(
                    formatString(L"Unable to wait while pipe connected (%s): Unknown state %X", name, result),
                    THROW_SITE("RunTime::createAsyncPipe", 71));
        } else if (error != ERROR_PIPE_CONNECTED) {
            THROW_WIN32(error, formatString(L"Unable to connect pipe (%s)", name), "RunTime::createAsyncPipe", 74);
        }
    }
    server = std::move(serverEnd);
    client = std::move(clientEnd);
}

// Returns true when both streams have ended, and false when the event was signalled or the time
// ran out; the text gathered until then stays in the strings.
bool asyncReadTaskOutput(std::string& stdoutText, std::string& stderrText, HANDLE stdoutPipe,
                         Overlapped& stdoutOverlapped, HANDLE stderrPipe, Overlapped& stderrOverlapped, HANDLE event,
                         DWORD milliseconds, uint64_t limit)
{
    stdoutText.clear();
    stderrText.clear();
    // Both streams may share one string, which then holds their chunks in the order they were
    // collected.
    const bool sameText = &stdoutText == &stderrText;
    Stream out{stdoutPipe, stdoutOverlapped, stdoutText, {}, noPipe(stdoutPipe)};
    Stream err{stderrPipe, stderrOverlapped, stderrText, {}, noPipe(stderrPipe)};
    // The branches below depend on this order: 0 is stdout, 1 stderr, 2 the caller's event, which
    // is left out of the count when null.
    const HANDLE handles[3] = {stdoutOverlapped.event(), stderrOverlapped.event(), event};
    const DWORD count = event ? 3 : 2;
    // A signal given before the call is discarded here; one given during the wait ends it.
    if (event)
        THROW_IF_WIN32_BOOL_FALSE(ResetEvent(event), L"Unable to reset event", "RunTime::asyncReadTaskOutput", 103);
    try {
        for (;;) {
            issueRead(out, 111, 126);
            issueRead(err, 134, 149);
            // Tested after issuing, since issueRead itself can find the end of a stream.
            if (out.ended && err.ended)
                return true;
            const DWORD t0 = GetTickCount();
            const DWORD r = VSyncObject::waitForMultipleObjects(count, handles, false, milliseconds);
            // The time is a budget for the whole call: of 500, a wait of 200 leaves 300 and one of
            // 600 leaves 0. Unsigned subtraction gives the right span even when the tick count
            // wraps, and INFINITE must not be reduced.
            if (milliseconds != INFINITE) {
                const DWORD spent = GetTickCount() - t0;
                milliseconds = spent >= milliseconds ? 0 : milliseconds - spent;
            }
            if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
                collect(out, stderrText, sameText, limit, 174);
            } else if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) {
                collect(err, stdoutText, sameText, limit, 192);
            } else if (r == WAIT_OBJECT_0 + 2 || r == WAIT_ABANDONED_0 + 2 || r == WAIT_TIMEOUT) {
                abandon(out);
                abandon(err);
                return false;
            } else if (r == WAIT_FAILED) {
                THROW_LAST_ERROR(L"Unable to read pipe", "RunTime::asyncReadTaskOutput", 210);
            } else {
                throw vexception(formatString(L"Unable to read pipe: Unknown state %X", r),
                                 THROW_SITE("RunTime::asyncReadTaskOutput", 212));
            }
        }
    } catch (...) {
        // The buffers live on this frame: no read may outlive it.
        abandon(out);
        abandon(err);
        throw;
    }
}

}  // namespace RunTime
