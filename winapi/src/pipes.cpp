// The Win32 entry points of named and anonymous pipes, and the client side of CreateFileW.
// How pipes are built on sockets is told in pipes_internal.h.
#include "pipe_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace winapi {

using namespace pipes;

namespace {

// Why a client was not connected, from the serving process's answer to its greeting.
DWORD connectError(Answer received, char kind)
{
    // The kind means something only when a whole greeting was received, so the transport's outcome
    // is judged first.
    switch (received) {
    case Answer::TimedOut: return ERROR_PIPE_BUSY;   // a server that does not answer at once is as good as busy
    case Answer::Gone: return ERROR_FILE_NOT_FOUND;  // the server went away during the greeting
    case Answer::Malformed: return ERROR_BAD_PIPE;
    case Answer::Received: break;
    }
    switch (kind) {
    case kBusy: return ERROR_PIPE_BUSY;
    case kDenied: return ERROR_ACCESS_DENIED;
    default: return ERROR_BAD_PIPE;  // something that is not a pipe server answers at the name
    }
}

uint32_t accessWanted(DWORD desiredAccess)
{
    // Generic and specific rights map onto the same two bits: GENERIC_READ with FILE_APPEND_DATA
    // gives 3, as GENERIC_ALL does alone. A request for attributes only gives 0, which a listening
    // instance accepts, and the resulting end can neither read nor write.
    uint32_t wanted = 0;
    if (desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA))
        wanted |= kWantRead;
    if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
        wanted |= kWantWrite;
    return wanted;
}

}  // namespace

HANDLE openPipeClient(const std::wstring& name, DWORD desiredAccess, DWORD flagsAndAttributes,
                      LPSECURITY_ATTRIBUTES securityAttributes)
{
    SocketAddress address(fileNameFor(name));
    if (!address.valid())
        return fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    bool messageType = false;
    UniqueFd fd = connectTo(address, messageType);
    if (!fd) {
        const int err = errno;
        // EAGAIN means a live listener with a full backlog, so the caller may try again.
        // ECONNREFUSED means a socket file that nobody listens on any more, which to the caller is
        // the same as no pipe at all.
        return fail(err == EAGAIN                                            ? ERROR_PIPE_BUSY
                    : err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                                             : errnoToWin32(err),
                    INVALID_HANDLE_VALUE);
    }
    const uint32_t wanted = accessWanted(desiredAccess);
    // Zeroed so that the kind is defined even when no answer arrives. A client that cannot send
    // its request counts as facing a server that went away.
    Greeting answer{};
    const Answer received = sendGreeting(fd.get(), kConnect, wanted)
                                ? receiveGreeting(fd.get(), answer, Deadline(kGreetingTimeoutMs))
                                : Answer::Gone;
    if (received != Answer::Received || answer.kind != kAccepted)
        return fail(connectError(received, answer.kind), INVALID_HANDLE_VALUE);
    // A client end always starts in byte read mode.
    auto end =
        std::make_shared<PipeEnd>(std::move(fd), messageType, (wanted & kWantRead) != 0, (wanted & kWantWrite) != 0,
                                  (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, false);
    // The handle is made only after the server has accepted; on every earlier return the
    // descriptor closes with its owner.
    return insertHandle(end, securityAttributes && securityAttributes->bInheritHandle);
}

}  // namespace winapi

using namespace winapi;
using namespace winapi::pipes;

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD /*nOutBufferSize*/, DWORD /*nInBufferSize*/, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    std::wstring name;
    if (!pipeNameOf(lpName, name))
        return fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    const DWORD knownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE |
                            FILE_FLAG_WRITE_THROUGH | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY;
    const DWORD knownPipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    const bool messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    const bool messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    // PIPE_ACCESS_DUPLEX is the inbound and outbound bits together, so the first test demands at
    // least one direction. Unknown bits are refused, and so is message read mode on a byte-type
    // pipe, which has no message boundaries to read by.
    if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || (dwOpenMode & ~knownOpen) || (dwPipeMode & ~knownPipe) ||
        nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES || (messageRead && !messageType))
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

    auto instance = std::make_shared<ServerInstance>(messageType, dwOpenMode, messageRead);
    // The key is upper-cased just as fileNameFor() does for the file, so that Log and LOG meet
    // both in the table and on disk.
    const std::wstring key = upper(name);
    const bool first = (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    std::shared_ptr<NameServer> server;
    {
        NameTable& table = nameTable();
        // The lock is held from the lookup until the server is entered, so two threads creating
        // the same name cannot both bind it, and a last handle being closed cannot remove the name
        // in between.
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.names.find(key);
        if (it != table.names.end()) {
            server = it->second;
            // All instances of a name share one listening socket, whose type is fixed by the first
            // of them, so a later one cannot change between message and byte type.
            if (first || server->messageType() != messageType)
                return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
            // The limit compared here is the one given when the name was first created;
            // nMaxInstances and nDefaultTimeOut of later calls are checked or ignored but not
            // stored.
            if (!server->add(instance))
                return fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
        } else {
            server = std::make_shared<NameServer>(key, messageType, nMaxInstances, nDefaultTimeOut);
            SocketAddress address(fileNameFor(name));
            if (DWORD error = server->listenOn(address, first))
                return fail(error, INVALID_HANDLE_VALUE);
            // The instance is added before the acceptor starts, so the first client finds it.
            // Clients that connect between listening and the start wait in the socket's backlog.
            server->add(instance);
            if (!server->start()) {
                // The error is read before the clean-up can change it. The socket file has to go
                // as well, since the name is not in the table yet and no closing handle would
                // remove it.
                const DWORD error = GetLastError();
                unlink(server->path().c_str());
                return fail(error, INVALID_HANDLE_VALUE);
            }
            table.names[key] = server;
        }
        // Set only once nothing more can fail under the lock; from here on, closing the instance's
        // last handle takes it off the server.
        instance->setServer(server);
    }
    // For a name that already existed, the acceptor may be holding clients in WaitNamedPipeW, and
    // the new instance is what they wait for.
    server->instanceListening();
    return insertHandle(instance, lpSecurityAttributes && lpSecurityAttributes->bInheritHandle);
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    auto instance = lookup<ServerInstance>(hNamedPipe);
    if (!instance)
        return FALSE;
    return instance->connect(lpOverlapped);
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    auto instance = lookup<ServerInstance>(hNamedPipe);
    if (!instance)
        return FALSE;
    return instance->disconnect();
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::wstring name;
    if (!pipeNameOf(lpNamedPipeName, name))
        return fail(ERROR_INVALID_NAME, FALSE);
    SocketAddress address(fileNameFor(name));
    // No server could listen under such a name either, so to a waiting client it simply does not
    // exist.
    if (!address.valid())
        return fail(ERROR_FILE_NOT_FOUND, FALSE);
    // The caller's time-out bounds the whole call; until the server has told its default, the
    // default wait is bounded like a connection's greeting.
    Deadline deadline(nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? kGreetingTimeoutMs : nTimeOut);
    bool messageType;
    UniqueFd fd;
    while (!(fd = connectTo(address, messageType))) {
        // Only a full backlog is worth waiting for. Without a listener the call fails at once,
        // whatever time-out was given.
        if (errno != EAGAIN)
            return fail(ERROR_FILE_NOT_FOUND, FALSE);
        // A listener whose backlog is full: try again until the time is up.
        if (deadline.passed())
            return fail(ERROR_SEM_TIMEOUT, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, deadline.pollTimeout() + 1)));
    }
    Greeting g{};
    // The wait takes two greetings on one connection: the server first reports its default
    // time-out, then sends kReady when an instance listens, possibly straight away.
    Answer received = sendGreeting(fd.get(), kWait, 0) ? receiveGreeting(fd.get(), g, deadline) : Answer::Gone;
    if (received == Answer::Received && g.kind != kTimeout)
        received = Answer::Malformed;
    if (received == Answer::Received) {
        if (nTimeOut == NMPWAIT_USE_DEFAULT_WAIT)
            deadline = Deadline(g.value);
        received = receiveGreeting(fd.get(), g, deadline);
        if (received == Answer::Received && g.kind == kReady)
            return TRUE;
        if (received == Answer::Received)
            received = Answer::Malformed;
    }
    switch (received) {
    case Answer::TimedOut: return fail(ERROR_SEM_TIMEOUT, FALSE);
    case Answer::Malformed: return fail(ERROR_BAD_PIPE, FALSE);
    // This covers a connection that ended before kReady, as happens when the last instance closes
    // and the acceptor drops its waiting clients.
    default: return fail(ERROR_FILE_NOT_FOUND, FALSE);
    }
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD /*lpMaxCollectionCount*/,
                                    LPDWORD /*lpCollectDataTimeout*/)
{
    auto end = lookup<PipeEnd>(hNamedPipe);
    if (!end)
        return FALSE;
    // A null mode means that the caller leaves the mode as it is, which succeeds without any
    // change.
    if (!lpMode)
        return TRUE;
    // Byte read mode and blocking mode are both zero bits, so a mode of 0 passes the check and
    // selects byte read mode.
    if (*lpMode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    return end->setReadMode((*lpMode & PIPE_READMODE_MESSAGE) != 0);
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId)
{
    auto end = lookup<PipeEnd>(Pipe);
    if (!end)
        return FALSE;
    if (!ServerProcessId)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    ucred credentials{};
    // The call is virtual: a serving instance reports this process, while other ends use the base
    // class's answer. The output is written only on success.
    if (!end->serverCredentials(credentials))
        return FALSE;
    *ServerProcessId = static_cast<ULONG>(credentials.pid);
    return TRUE;
}

BOOL WINAPI WinapiGetNamedPipeServerUserId(HANDLE Pipe, PULONG ServerUserId)
{
    auto end = lookup<PipeEnd>(Pipe);
    if (!end)
        return FALSE;
    if (!ServerUserId)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    ucred credentials{};
    // The same credentials as for the process id are used, here for the effective user id when the
    // handle is a serving instance.
    if (!end->serverCredentials(credentials))
        return FALSE;
    *ServerUserId = static_cast<ULONG>(credentials.uid);
    return TRUE;
}

BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD /*nSize*/)
{
    if (!hReadPipe || !hWritePipe)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    int fds[2];
    // A socket pair carries data both ways; the direction of each end comes from the read and
    // write flags given to it below. SOCK_CLOEXEC keeps both descriptors from leaking into a
    // program started by exec.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return failWithErrno();
    const bool inheritable = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
    // Both descriptors get an owner before anything is allocated, so an exception from make_shared
    // closes them.
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // Both ends are of byte type and not overlapped; the first can only read and the second only
    // write.
    auto reader = std::make_shared<PipeEnd>(std::move(readEnd), false, true, false, false, false);
    auto writer = std::make_shared<PipeEnd>(std::move(writeEnd), false, false, true, false, false);
    *hReadPipe = insertHandle(reader, inheritable);
    *hWritePipe = insertHandle(writer, inheritable);
    return TRUE;
}

}  // extern "C"
