/*
 * Opens, reads, writes and closes both ends of named pipes, blocking or overlapped. The blocking
 * classes call the system and interpret the result at once; an overlapped transfer is started by
 * beginRead or beginWrite, waited for in complete or readWithin, and settled in internalComplete
 * or cancelOutstanding. One event and one record serve an overlapped end, so a transfer has to be
 * settled before the next one starts. A peer that has gone sets finished_, after which transfers
 * move nothing; other errors are thrown. Client ends share a process-wide attempt count and a
 * replaceable pause.
 */
#include "svcclient/pipe.h"

#include <atomic>

#include "core/exception.h"
#include "core/format.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

std::atomic<Con::ConnectPause> connectPause{cancelableSleep};

// Plain counters in spirit: a concurrent creation may re-read one time more or less.
std::atomic<bool> rereadTryCount{true};
// 0 stands for no configured count, which leaves the choice to the caller of pipeConnectTryCount.
std::atomic<DWORD> configuredTryCount{0};
std::atomic<DWORD> tryCountCalls{0};

void pauseBeforeRetry(DWORD milliseconds) { connectPause.load()(milliseconds); }

// Puts a new client end into the requested mode.
void setMode(HANDLE handle, const wchar_t* name, DWORD mode, const char* function, int line)
{
    DWORD value = mode;
    // A client end opens in byte-read mode whatever the type of the pipe, so message mode has to
    // be asked for once the handle exists.
    THROW_IF_WIN32_BOOL_FALSE(SetNamedPipeHandleState(handle, &value, nullptr, nullptr),
                              std::wstring(L"Unable to set mode of pipe ") + name, function, line);
}

}  // namespace

int pipeConnectTryCount(int tries)
{
    if (rereadTryCount.load()) {
        // fetch_add returns the value before the addition, so calls 1, 17, 33 and so on read the
        // registry and those between use the stored count. The counter wraps at a multiple of 16,
        // which keeps the rhythm.
        if (tryCountCalls.fetch_add(1) % 16 == 0) {
            try {
                // Read into a copy: a value that is missing, too long or refused leaves the count as it was.
                DWORD value = 0;
                if (registry::lookup(HKEY_LOCAL_MACHINE, registry::configKey, L"PipeConnectTryCount", value,
                                     registry::view32) == ERROR_SUCCESS)
                    configuredTryCount.store(value);
            } catch (const vexception&) {
                // An exception from the lookup ends the re-reading for the rest of the process;
                // the count stored last stays in force.
                rereadTryCount.store(false);
            }
        }
    }
    const auto configured = static_cast<int>(configuredTryCount.load());
    // A configured count replaces the caller's even when it is smaller: with 3 configured and 10
    // passed in, 3 attempts are made.
    return configured != 0 ? configured : tries;
}

namespace Con {

// The pause is shared by the whole process, so a replacement also affects connections being
// attempted on other threads; keep the returned pointer to put the old one back.
ConnectPause setConnectPause(ConnectPause pause) { return connectPause.exchange(pause); }

// ---- Pipe ----

Pipe::Pipe(HANDLE handle) : handle_(handle) {}

Pipe::Pipe(UniqueHandle handle) : handle_(std::move(handle)) {}

Pipe::Pipe(const Pipe& other) : finished_(other.finished_), expected_(other.expected_)
{
    // A source without a handle gives a copy without one, carrying the same finished flag.
    if (!other.hasHandle())
        return;
    THROW_IF_WIN32_BOOL_FALSE(DuplicateHandle(GetCurrentProcess(), other.handle(), GetCurrentProcess(), handle_.put(),
                                              0, TRUE, DUPLICATE_SAME_ACCESS),
                              L"Unable to duplicate handle", "Con::Pipe::Pipe", 39);
}

Pipe::~Pipe() { closeHandle(); }

void Pipe::closeHandle()
{
    if (!hasHandle())
        return;
    handle_.reset();
    // Marks the end finished so that a later read or write returns 0 instead of passing an empty
    // handle to the system. A second call finds no handle and changes nothing.
    finished_ = true;
}

bool Pipe::isEnd(DWORD error)
{
    // A write can meet ERROR_NO_DATA where a read meets ERROR_BROKEN_PIPE, so both count as the
    // peer having gone.
    return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
}

DWORD Pipe::read(void* buffer, DWORD size, bool all)
{
    // This return comes before the check of all, so a caller that asked for every byte still gets
    // 0 from a finished end and must look at finished() to tell.
    if (finished_)
        return 0;
    DWORD count = 0;
    if (!ReadFile(handle_.get(), buffer, size, &count, nullptr)) {
        const DWORD error = GetLastError();
        if (!isEnd(error))
            THROW_WIN32(error, L"Unable to read from pipe", "Con::Pipe::read", 88);
        finished_ = true;
        return 0;
    }
    // The flag all checks a single transfer and does not loop for the remainder: asking for 512
    // bytes and getting 100 throws, and those 100 have already left the pipe.
    if (all && count != size)
        throw vexception(formatString(L"Completed only %d of %d bytes", count, size),
                         THROW_SITE("Con::Pipe::read", 92));
    return count;
}

DWORD Pipe::write(const void* buffer, DWORD size, bool all)
{
    if (finished_)
        return 0;
    DWORD count = 0;
    if (!WriteFile(handle_.get(), buffer, size, &count, nullptr)) {
        const DWORD error = GetLastError();
        if (!isEnd(error))
            THROW_WIN32(error, L"Unable to write to pipe", "Con::Pipe::write", 110);
        finished_ = true;
        return 0;
    }
    if (all && count != size)
        throw vexception(formatString(L"Completed only %d of %d bytes", count, size),
                         THROW_SITE("Con::Pipe::write", 114));
    return count;
}

void Pipe::close(bool /*noDisconnect*/) { closeHandle(); }

// The result is a plain Pipe even when this is a ServerPipe, so destroying the clone closes its
// duplicate without disconnecting the client that the original still serves.
std::unique_ptr<Pipe> Pipe::clone() const { return std::make_unique<Pipe>(*this); }

std::string Pipe::readAll()
{
    std::string text;
    char buffer[1024];
    // The last read may fill only part of the buffer, so count and not the buffer size is
    // appended. 2500 waiting bytes could arrive as 1024, 1024 and 452; the 0 that follows, from a
    // closed peer or an empty message, ends the loop.
    while (DWORD count = read(buffer, sizeof buffer, false))
        text.append(buffer, count);
    return text;
}

// ---- server ends ----

void Pipe::closeServerEnd(bool disconnect)
{
    // What was written reaches the client before the server lets go of it.
    if (hasHandle() && disconnect) {
        // Disconnecting discards data the client has not read yet, so the flush must come first.
        // It blocks until the client has read everything, and closing can therefore wait on the
        // client.
        FlushFileBuffers(handle_.get());
        DisconnectNamedPipe(handle_.get());
    }
    closeHandle();
}

UniqueHandle Pipe::createServerEnd(const std::wstring& name, const ServerOptions& options, const char* function,
                                   int line)
{
    UniqueHandle handle(CreateNamedPipeW(name.c_str(), options.openMode, options.pipeMode, options.instances,
                                         options.outSize, options.inSize, options.timeout, options.attributes));
    if (!handle)
        THROW_LAST_ERROR(L"Unable to create pipe " + name, function, line);
    return handle;
}

// ---- ServerPipe, ClientPipe ----

ServerPipe::~ServerPipe() { closeServerEnd(true); }

void ServerPipe::close(bool noDisconnect) { closeServerEnd(!noDisconnect); }

UniqueHandle ServerPipe::create(const std::wstring& name, DWORD openMode, DWORD pipeMode, DWORD instances,
                                DWORD outSize, DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES attributes)
{
    return createServerEnd(name, {openMode, pipeMode, instances, outSize, inSize, timeout, attributes},
                           "Con::ServerPipe::create", 145);
}

void ServerPipe::connect()
{
    if (ConnectNamedPipe(handle_.get(), nullptr))
        return;
    // A client may connect between the creation of the pipe and this call. The system reports that
    // as ERROR_PIPE_CONNECTED, which is success here.
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_CONNECTED)
        THROW_WIN32(error, L"Unable to connect to pipe", "Con::ServerPipe::connect", 157);
}

UniqueHandle ClientPipe::create(const wchar_t* name, DWORD access, DWORD mode, int tries)
{
    const int count = pipeConnectTryCount(tries);
    UniqueHandle handle;
    for (int attempt = 0; attempt < count; ++attempt) {
        ThreadCancelation::CancelationPoint point(true);
        handle.reset(CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (handle)
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY)
            THROW_WIN32(error, std::wstring(L"Unable to connect to pipe ") + name, "Con::ClientPipe::create", 189);
        // A successful wait only says that an instance became free; another client may take it
        // first, so the open is repeated and may find the pipe busy again. A failed wait adds a
        // short pause before the next attempt.
        if (!WaitNamedPipeW(name, 1000))
            pauseBeforeRetry(50);
    }
    if (!handle)
        throw vexception(std::wstring(L"Unable to connect to pipe ") + name,
                         THROW_SITE("Con::ClientPipe::create", 195));
    setMode(handle.get(), name, mode, "Con::ClientPipe::create", 199);
    return handle;
}

// ---- Overlapped ----

Overlapped::Overlapped()
    : event_(THROW_LAST_ERROR_IF_NULL(CreateEventW(nullptr, TRUE, TRUE, nullptr), L"Unable to create event",
                                      "Con::Overlapped::Overlapped", 211))
{
    // The record refers to the event by plain handle value, while event_ owns it and closes it
    // with this object.
    overlapped.hEvent = event_.get();
}

Overlapped::Overlapped(const Overlapped& other) : overlapped(other.overlapped), idle(other.idle)
{
    THROW_IF_WIN32_BOOL_FALSE(DuplicateHandle(GetCurrentProcess(), other.event_.get(), GetCurrentProcess(),
                                              event_.put(), 0, FALSE, DUPLICATE_SAME_ACCESS),
                              L"Unable to duplicate handle", "Con::Overlapped::Overlapped", 221);
    // The copied record still names the source's event handle; it has to name the one owned here,
    // which lives as long as this copy.
    overlapped.hEvent = event_.get();
}

void Overlapped::resert()
{
    THROW_IF_WIN32_BOOL_FALSE(ResetEvent(overlapped.hEvent), L"Unable to reset event", "Con::Overlapped::resert", 254);
}

// ---- OverlappedPipe ----

OverlappedPipe::OverlappedPipe(HANDLE handle) : Pipe(handle) {}

OverlappedPipe::OverlappedPipe(UniqueHandle handle) : Pipe(std::move(handle)) {}

OverlappedPipe::~OverlappedPipe()
{
    // The system must be done with the record and the buffer before either goes.
    cancelOutstanding();
    closeHandle();
}

void OverlappedPipe::cancelOutstanding()
{
    if (ov_.idle)
        return;
    if (hasHandle()) {
        // CancelIo reaches only requests issued by the calling thread, so a transfer has to be
        // cancelled on the thread that started it; otherwise the wait below lasts until the
        // transfer ends by itself. A transfer that completes just before the cancellation is
        // dropped, since its count is ignored.
        CancelIo(handle_.get());
        DWORD ignored = 0;
        GetOverlappedResult(handle_.get(), &ov_.overlapped, &ignored, TRUE);
    }
    ov_.idle = true;
    expected_ = 0;
}

DWORD OverlappedPipe::read(void* buffer, DWORD size, bool all)
{
    const DWORD count = beginRead(buffer, size, all);
    // Idle means the transfer finished at once and count is its result; finished means the peer
    // has gone. Otherwise it is pending, and the 0 from beginRead is no result yet.
    if (finished_ || ov_.idle)
        return count;
    return complete(nullptr, INFINITE, all);
}

DWORD OverlappedPipe::write(const void* buffer, DWORD size, bool all)
{
    const DWORD count = beginWrite(buffer, size, all);
    if (finished_ || ov_.idle)
        return count;
    return complete(nullptr, INFINITE, all);
}

DWORD OverlappedPipe::readWithin(void* buffer, DWORD size, bool all, DWORD milliseconds)
{
    const DWORD count = beginRead(buffer, size, all);
    if (finished_ || ov_.idle)
        return count;
    // complete() gives 0 bytes for a time-out and for an empty message alike: the wait tells them apart.
    if (VSyncObject::waitForSingleObject(ov_.overlapped.hEvent, milliseconds) == WAIT_TIMEOUT) {
        // The buffer belongs to the caller and may vanish as the exception unwinds, so the system
        // must have let go of it before the throw. The end is idle again afterwards.
        cancelOutstanding();
        THROW_WIN32(ERROR_TIMEOUT, L"Unable to read from pipe", "Con::OverlappedPipe::readWithin", 270);
    }
    return internalComplete(all);
}

void OverlappedPipe::close(bool /*noDisconnect*/)
{
    cancelOutstanding();
    closeHandle();
    ov_.idle = true;
}

std::unique_ptr<Pipe> OverlappedPipe::clone() const { return std::make_unique<OverlappedPipe>(*this); }

bool OverlappedPipe::noteStartFailure(DWORD error)
{
    if (isEnd(error)) {
        finished_ = true;
        expected_ = 0;
        return true;
    }
    if (error == ERROR_IO_PENDING) {
        // From here until internalComplete or cancelOutstanding, the buffer and this object must
        // stay in place, because the system writes to them.
        ov_.idle = false;
        return true;
    }
    expected_ = 0;
    return false;
}

DWORD OverlappedPipe::beginRead(void* buffer, DWORD size, bool all)
{
    // Checked before anything is touched: a second transfer would overwrite the record and event
    // that the system is still using for the first.
    if (!ov_.idle)
        throw vexception(L"Previous request has not completed!", THROW_SITE("Con::OverlappedPipe::beginRead", 293));
    if (finished_)
        return 0;
    // The event is manual-reset and created signalled, so it is cleared before each transfer for a
    // later wait to mean this one.
    ov_.resert();
    expected_ = size;
    if (ReadFile(handle_.get(), buffer, size, nullptr, &ov_.overlapped))
        return internalComplete(all);
    const DWORD error = GetLastError();
    if (!noteStartFailure(error))
        THROW_WIN32(error, L"Unable to read from pipe", "Con::OverlappedPipe::beginRead", 314);
    // 0 stands for a pending transfer as well as an ended pipe; idle() and finished() tell the
    // caller which it is.
    return 0;
}

DWORD OverlappedPipe::beginWrite(const void* buffer, DWORD size, bool all)
{
    if (!ov_.idle)
        throw vexception(L"Previous request has not completed!", THROW_SITE("Con::OverlappedPipe::beginWrite", 337));
    if (finished_)
        return 0;
    ov_.resert();
    expected_ = size;
    // No count is taken from the call itself: internalComplete fetches it from the record, so
    // transfers that finish at once and later ones share the same checks.
    if (WriteFile(handle_.get(), buffer, size, nullptr, &ov_.overlapped))
        return internalComplete(all);
    const DWORD error = GetLastError();
    if (!noteStartFailure(error))
        THROW_WIN32(error, L"Unable to write to pipe", "Con::OverlappedPipe::beginWrite", 358);
    return 0;
}

DWORD OverlappedPipe::complete(HANDLE cancelEvent, DWORD milliseconds, bool all)
{
    if (ov_.idle)
        throw vexception(L"Previous request has completed!", THROW_SITE("Con::OverlappedPipe::complete", 401));
    // The order fixes the meaning of the result: index 0 is the transfer, index 1 the caller's
    // cancel event. Without a cancel event only the first entry is waited on.
    const HANDLE handles[2] = {ov_.overlapped.hEvent, cancelEvent};
    const DWORD result = VSyncObject::waitForMultipleObjects(cancelEvent ? 2 : 1, handles, false, milliseconds);
    switch (result) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED_0: return internalComplete(all);
    case WAIT_OBJECT_0 + 1:
    case WAIT_ABANDONED_0 + 1:
    case WAIT_TIMEOUT: cancelOutstanding(); return 0;
    case WAIT_FAILED: THROW_LAST_ERROR(L"Unable to complete pipe operation", "Con::OverlappedPipe::complete", 417);
    default:
        throw vexception(formatString(L"Unable to complete pipe operation: Unknown state %X", result),
                         THROW_SITE("Con::OverlappedPipe::complete", 419));
    }
}

DWORD OverlappedPipe::internalComplete(bool all)
{
    // Copied because the field is cleared before the comparison below, which leaves the end ready
    // for another transfer even when that comparison throws.
    const DWORD expected = expected_;
    DWORD count = 0;
    if (!GetOverlappedResult(handle_.get(), &ov_.overlapped, &count, TRUE)) {
        const DWORD error = GetLastError();
        if (error != ERROR_HANDLE_EOF && error != ERROR_BROKEN_PIPE) {
            // The transfer is over, failed: the end can start the next one.
            ov_.idle = true;
            expected_ = 0;
            THROW_WIN32(error, L"Unable to complete pipe operation", "Con::OverlappedPipe::internalComplete", 386);
        }
        // A pipe that ends during a transfer goes on to the common tail: with all set, a short
        // count throws there, whereas an end already noticed at the start simply gives 0.
        finished_ = true;
    }
    ov_.idle = true;
    expected_ = 0;
    if (all && count != expected)
        throw vexception(formatString(L"Completed only %d of %d bytes", count, expected),
                         THROW_SITE("Con::OverlappedPipe::internalComplete", 392));
    return count;
}

// ---- ServerOverlappedPipe, ClientOverlappedPipe ----

ServerOverlappedPipe::~ServerOverlappedPipe()
{
    // The transfer must be settled while the handle is still open; the base destructor then finds
    // the end idle and without a handle.
    cancelOutstanding();
    closeServerEnd(true);
}

void ServerOverlappedPipe::close(bool noDisconnect)
{
    cancelOutstanding();
    closeServerEnd(!noDisconnect);
}

UniqueHandle ServerOverlappedPipe::create(const std::wstring& name, DWORD openMode, DWORD pipeMode, DWORD instances,
                                          DWORD outSize, DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES attributes)
{
    return createServerEnd(name, {openMode, pipeMode, instances, outSize, inSize, timeout, attributes},
                           "Con::ServerOverlappedPipe::create", 444);
}

void ServerOverlappedPipe::connect()
{
    if (ConnectNamedPipe(handle_.get(), &ov_.overlapped))
        return;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED)
        return;
    if (error != ERROR_IO_PENDING)
        THROW_WIN32(error, L"Unable to connect to pipe", "Con::ServerOverlappedPipe::connect", 472);
    // The wait has no limit, so the record is free again on return and idle never needs to change
    // for a connection.
    const DWORD result = VSyncObject::waitForSingleObject(ov_.overlapped.hEvent, INFINITE);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
        throw vexception(formatString(L"Unable to wait while pipe has been connected: Unknown state %X", result),
                         THROW_SITE("Con::ServerOverlappedPipe::connect", 469));
}

UniqueHandle ClientOverlappedPipe::create(const wchar_t* name, DWORD access, DWORD flags, DWORD mode, int tries)
{
    const int count = pipeConnectTryCount(tries);
    // With no attempt to make, the loop would be skipped and the throw after it would report
    // ERROR_SUCCESS; this message carries no system error instead.
    if (count < 1)
        throw vexception(std::wstring(L"Unable to connect to pipe ") + name,
                         THROW_SITE("Con::ClientOverlappedPipe::create", 518));
    UniqueHandle handle;
    // Kept outside the loop so that running out of attempts reports the reason for the last
    // failure, pipe missing or pipe busy.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < count; ++attempt) {
        ThreadCancelation::CancelationPoint point(true);
        handle.reset(CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, flags | FILE_FLAG_OVERLAPPED, nullptr));
        if (handle)
            break;
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            // The server has not created the pipe yet.
            pauseBeforeRetry(500);
        } else if (error == ERROR_PIPE_BUSY) {
            if (!WaitNamedPipeW(name, 1000))
                pauseBeforeRetry(50);
        } else {
            THROW_WIN32(error, std::wstring(L"Unable to connect to pipe ") + name, "Con::ClientOverlappedPipe::create",
                        514);
        }
    }
    if (!handle)
        THROW_WIN32(error, std::wstring(L"Unable to connect to pipe ") + name, "Con::ClientOverlappedPipe::create",
                    518);
    setMode(handle.get(), name, mode, "Con::ClientOverlappedPipe::create", 523);
    return handle;
}

// ---- pairs ----

void createPipe(std::unique_ptr<Pipe>& server, std::unique_ptr<Pipe>& client, bool overlapped,
                LPSECURITY_ATTRIBUTES attributes, DWORD bufferSize)
{
    const std::wstring name = L"\\\\.\\pipe\\TorvelWin32.Pipes." + RunTime::uniqueName(false);
    if (overlapped) {
        auto serverEnd = std::make_unique<ServerOverlappedPipe>(ServerOverlappedPipe::create(
            name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0, 1, bufferSize, bufferSize, 0, attributes));
        // The reference stays valid after the move, which hands over ownership and leaves the
        // object where it is. With server already set, a failure to open the client leaves that
        // end with the caller.
        ServerOverlappedPipe& listening = *serverEnd;
        server = std::move(serverEnd);
        client =
            std::make_unique<ClientOverlappedPipe>(ClientOverlappedPipe::create(name.c_str(), GENERIC_WRITE, 0, 0, 1));
        // The client is opened first because one thread makes both ends: waiting for a connection
        // before that would never return. The call then finds the client already connected.
        listening.connect();
    } else {
        auto serverEnd = std::make_unique<ServerPipe>(
            ServerPipe::create(name, PIPE_ACCESS_INBOUND, 0, 1, bufferSize, bufferSize, 0, attributes));
        ServerPipe& listening = *serverEnd;
        server = std::move(serverEnd);
        client = std::make_unique<ClientPipe>(ClientPipe::create(name.c_str(), GENERIC_WRITE, 0, 1));
        listening.connect();
    }
}

void createPipe(std::unique_ptr<Pipe>& server, std::unique_ptr<Pipe>& client, bool inheritable, bool overlapped)
{
    // Inheritability set here reaches the server end alone, as the client end is opened without
    // security attributes; a child process can inherit the client through a clone. The null
    // descriptor gives the pipe default security.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable ? TRUE : FALSE};
    createPipe(server, client, overlapped, &attributes, 0);
}

}  // namespace Con
