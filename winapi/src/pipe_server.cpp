// Server instances of named pipes and the per-name acceptor.
#include "pipe_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace winapi::pipes {

bool ServerInstance::listening()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Listening && !closed_;
}

char ServerInstance::attach(UniqueFd& fd, uint32_t access)
{
    // Finished requests leave their events here while the lock is held, and they are announced
    // once it is released.
    std::vector<HANDLE> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Listening || closed_)
            return kBusy;
        // The rights are crossed because the client reads what the server writes. A
        // PIPE_ACCESS_INBOUND instance has canRead_ but not canWrite_, so a client that asks for
        // kWantRead is denied and one that asks for kWantWrite alone is accepted.
        if (((access & kWantRead) && !canWrite_) || ((access & kWantWrite) && !canRead_))
            return kDenied;
        // The answer goes out before the socket becomes the instance's own, all under the lock, so
        // no pipe data can get ahead of it. On failure the 0 tells admit() that there is no client
        // left to answer, and the instance stays listening.
        if (!sendGreeting(fd.get(), kAccepted, 0))
            return 0;
        socket_ = std::move(fd);
        state_ = State::Connected;
        if (pendingConnect_) {
            complete(pendingConnect_, ERROR_SUCCESS, 0, events);
            pendingConnect_ = nullptr;
        }
    }
    announce(events);
    return kAccepted;
}

BOOL ServerInstance::serverCredentials(ucred& credentials)
{
    // The serving end lives in this process, so it answers for itself and needs no connected
    // client.
    credentials.pid = getpid();
    credentials.uid = geteuid();
    credentials.gid = getegid();
    return TRUE;
}

DWORD ServerInstance::notConnectedError() const
{
    switch (state_) {
    case State::Listening: return ERROR_PIPE_LISTENING;
    case State::Disconnected: return ERROR_PIPE_NOT_CONNECTED;
    default: return PipeEnd::notConnectedError();
    }
}

void ServerInstance::abortAll(DWORD error, std::vector<HANDLE>& events)
{
    // The caller holds mutex_ and announces the events after releasing it. A pending connect is
    // kept apart from the base class's requests and has to be finished here, or its caller would
    // wait forever.
    PipeEnd::abortAll(error, events);
    if (pendingConnect_) {
        complete(pendingConnect_, error, 0, events);
        pendingConnect_ = nullptr;
    }
}

BOOL ServerInstance::connect(OVERLAPPED* overlapped)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_)
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (state_ == State::Connected) {
        // No events are requested because poll() reports POLLHUP regardless. A client that
        // connected and left before this call thus gives ERROR_NO_DATA, and one still there gives
        // ERROR_PIPE_CONNECTED.
        pollfd p{socket_.get(), 0, 0};
        const bool peerGone = poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
        return fail(peerGone ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED, FALSE);
    }
    if (state_ == State::Disconnected) {
        // Only a disconnected instance needs this step, as a new one starts out listening. The
        // wake-up lets the acceptor tell waiting clients, but it cannot attach one until this call
        // gives up mutex_, by which time an overlapped request is already recorded.
        state_ = State::Listening;
        server_->instanceListening();
    }
    if (overlapped_ && overlapped) {
        // There is a single slot for a pending connect, so a second overlapped call is refused
        // rather than replacing the first.
        if (pendingConnect_)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        // The event is reset before the request is recorded; a signal left from earlier use would
        // otherwise end the caller's wait at once.
        if (HANDLE event = eventOf(overlapped))
            ResetEvent(event);
        unsignal();
        overlapped->Internal = kPending;
        overlapped->InternalHigh = 0;
        pendingConnect_ = overlapped;
        return fail(ERROR_IO_PENDING, FALSE);
    }
    changed_.wait(lock, [&] { return state_ != State::Listening || closed_; });
    // Closing is tested first, since it overrides whatever state the instance was in. A
    // disconnect() from another thread while this one waits ends in ERROR_PIPE_NOT_CONNECTED.
    const DWORD error = closed_                      ? ERROR_OPERATION_ABORTED
                        : state_ == State::Connected ? ERROR_SUCCESS
                                                     : ERROR_PIPE_NOT_CONNECTED;
    if (overlapped) {
        std::vector<HANDLE> events;
        complete(overlapped, error, 0, events);
        lock.unlock();
        announce(events);
    }
    return error == ERROR_SUCCESS ? TRUE : fail(error, FALSE);
}

BOOL ServerInstance::disconnect()
{
    std::vector<HANDLE> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return fail(ERROR_INVALID_HANDLE, FALSE);
        if (state_ == State::Disconnected)
            return fail(ERROR_PIPE_NOT_CONNECTED, FALSE);
        // The client is told while the socket is still in place, and only then is the socket
        // retired. A listening instance may be disconnected too: its pending connect fails, and it
        // takes no client until connect() is called again.
        sendDisconnect();
        retireSocket();
        abortAll(ERROR_PIPE_NOT_CONNECTED, events);
        state_ = State::Disconnected;
    }
    announce(events);
    return TRUE;
}

void ServerInstance::lastHandleClosed()
{
    PipeEnd::lastHandleClosed();
    // Moving the pointer out makes a repeated call do nothing, and the local copy keeps the server
    // alive through stop() even after the table has dropped it. An instance whose creation failed
    // never got a server and returns here.
    std::shared_ptr<NameServer> server = std::move(server_);
    if (!server)
        return;
    bool last;
    {
        NameTable& table = nameTable();
        std::lock_guard<std::mutex> guard(table.lock);
        last = server->remove(this);
        if (last) {
            // Unlinked under the table's lock, so that a new server of the name can bind at once.
            table.names.erase(server->key());
            unlink(server->path().c_str());
        }
    }
    // The join happens outside the table's lock, so other names can be created and closed while
    // the acceptor winds down.
    if (last)
        server->stop();
}

NameServer::NameServer(std::wstring key, bool messageType, DWORD maxInstances, DWORD defaultTimeout)
    : key_(std::move(key)),
      messageType_(messageType),
      maxInstances_(maxInstances),
      defaultTimeout_(defaultTimeout ? defaultTimeout : kDefaultWaitMs)
{
    wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

DWORD NameServer::listenOn(const SocketAddress& address, bool firstInstance)
{
    if (!address.valid())
        return ERROR_INVALID_NAME;
    const int type = (messageType_ ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    // Two rounds suffice for a leftover file: the first bind fails with EADDRINUSE, the probe
    // finds no listener, the file is unlinked and the second bind takes the name.
    for (int attempt = 0; attempt < 2; ++attempt) {
        listenFd_.reset(socket(AF_UNIX, type, 0));
        if (!listenFd_)
            return errnoToWin32(errno);
        if (bind(listenFd_.get(), address.get(), address.size()) == 0) {
            if (listen(listenFd_.get(), SOMAXCONN) != 0)
                return errnoToWin32(errno);
            // The full path is kept, not the /proc form that bind may have used, because that one
            // ends with the address object and the file is unlinked much later.
            path_ = address.path();
            return ERROR_SUCCESS;
        }
        const int err = errno;
        listenFd_.reset();
        if (err != EADDRINUSE)
            return errnoToWin32(err);
        // The file may be left over from a process that ended: only a live listener keeps the
        // name, a busy one (its backlog full) included.
        bool ignored;
        UniqueFd probe = connectTo(address, ignored);
        if (probe || errno == EPROTOTYPE || errno == EAGAIN)
            return firstInstance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
        unlink(address.path().c_str());
    }
    return ERROR_PIPE_BUSY;
}

bool NameServer::add(const std::shared_ptr<ServerInstance>& instance)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (instances_.size() >= maxInstances_)
        return false;
    instances_.push_back(instance);
    return true;
}

bool NameServer::remove(const ServerInstance* instance)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired entries go along with the given instance, so that they cannot keep the name from
    // counting as empty.
    instances_.erase(std::remove_if(instances_.begin(), instances_.end(),
                                    [&](const std::weak_ptr<ServerInstance>& w) {
                                        auto p = w.lock();
                                        return !p || p.get() == instance;
                                    }),
                     instances_.end());
    return instances_.empty();
}

void NameServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set before the wake-up, so the acceptor finds it when poll() returns.
        stopping_ = true;
    }
    wake(wakeFd_.get());
    acceptor_.join();
}

std::vector<std::shared_ptr<ServerInstance>> NameServer::liveInstances()
{
    // The strong references keep the instances alive while the acceptor uses them, and returning
    // copies means that no instance's lock is taken while this server's mutex_ is held.
    std::vector<std::shared_ptr<ServerInstance>> result;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : instances_)
        if (auto p = w.lock())
            result.push_back(std::move(p));
    return result;
}

bool NameServer::anyListening()
{
    for (auto& instance : liveInstances())
        if (instance->listening())
            return true;
    return false;
}

void NameServer::admit(UniqueFd fd, uint32_t access)
{
    char answer = kBusy;
    for (auto& instance : liveInstances()) {
        // The descriptor is moved only on acceptance, so after kBusy the next instance can be
        // offered the same client. With no live instance the answer stays kBusy.
        answer = instance->attach(fd, access);
        if (answer == kAccepted)
            return;
        if (answer != kBusy)
            break;
    }
    if (answer)
        sendGreeting(fd.get(), answer, 0);
}

void NameServer::greet(UniqueFd fd)
{
    Greeting g{};
    // The descriptor has just polled ready, so a zero deadline takes what is there and never
    // blocks the acceptor. A client that hung up or sent only part of a greeting is dropped.
    if (receiveGreeting(fd.get(), g, Deadline(0)) != Answer::Received)
        return;
    if (g.kind == kConnect)
        admit(std::move(fd), g.value);
    else if (g.kind == kWait && sendGreeting(fd.get(), kTimeout, defaultTimeout_))
        waiting_.push_back(std::move(fd));
}

std::vector<UniqueFd> NameServer::takeReady(std::vector<UniqueFd>& list, const std::vector<pollfd>& fds, size_t first)
{
    std::vector<UniqueFd> ready;
    std::vector<UniqueFd> quiet;
    for (size_t i = 0; i < list.size(); ++i)
        (fds[first + i].revents ? ready : quiet).push_back(std::move(list[i]));
    list = std::move(quiet);
    return ready;
}

void NameServer::acceptLoop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        // Entry 0 is the wake-up and entry 1 the listener; the greeting clients follow from 2,
        // then the waiting ones. With three greeting and two waiting, those are entries 2 to 4 and
        // 5 to 6.
        std::vector<pollfd> fds{{wakeFd_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
        for (const UniqueFd& fd : greeting_)
            fds.push_back({fd.get(), POLLIN, 0});
        for (const UniqueFd& fd : waiting_)
            fds.push_back({fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        // Draining comes before the look at the instances below: a wake-up that arrives later
        // makes the next poll() return at once and is not lost.
        drain(wakeFd_.get());

        // The count is taken before takeReady shrinks the list, as the waiting entries are found
        // by it. New clients are accepted only after both calls, since they have no poll entry in
        // this round.
        const size_t greetingCount = greeting_.size();
        std::vector<UniqueFd> arrived = takeReady(greeting_, fds, 2);
        // A waiting client that polls readable has gone away: its descriptor closes here.
        takeReady(waiting_, fds, 2 + greetingCount);
        for (UniqueFd& fd : arrived)
            greet(std::move(fd));
        if (fds[1].revents & POLLIN) {
            int fd;
            while ((fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
                greeting_.emplace_back(fd);
        }
        if (!waiting_.empty() && anyListening()) {
            // kReady reserves nothing: every waiting client is told, its connection is dropped,
            // and it has to connect again in competition with the others.
            for (const UniqueFd& fd : waiting_)
                sendGreeting(fd.get(), kReady, 0);
            waiting_.clear();
        }
    }
    greeting_.clear();
    waiting_.clear();
}

NameTable& nameTable()
{
    // Leaked on purpose: instances may still be closed from static destructors.
    static NameTable* table = new NameTable;
    return *table;
}

}  // namespace winapi::pipes
