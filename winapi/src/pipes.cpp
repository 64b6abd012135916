// Named and anonymous pipes on Unix-domain sockets.
//
// A named pipe \\.\pipe\NAME is a listening socket $WINAPI_ROOT/pipes/NAME owned by the process that
// created its instances: SOCK_SEQPACKET for message-type pipes (records keep message boundaries),
// SOCK_STREAM for byte-type pipes (so that a child process may write raw bytes to an inherited end).
// An acceptor thread per name hands each arriving client to a listening instance, or answers that
// all instances are busy. Every record of a message-type pipe starts with one header byte, so that
// empty messages, messages larger than one socket record and a server's disconnect can be told apart.
//
// All socket calls are non-blocking and made under the end's lock; blocking calls wait with poll()
// outside it. Overlapped requests that cannot finish at once are queued and finished by a worker
// thread of the end, which touches the caller's buffer only under the lock: once CancelIo has
// returned, no queued request reaches the buffer again.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace winapi {

namespace {

// OVERLAPPED::Internal while a request is outstanding.
constexpr ULONG_PTR kPending = 0x103;
// Largest part of a message sent as one socket record.
constexpr size_t kFragment = 64 * 1024;
// How long a client waits for the serving process to answer its greeting.
constexpr int kGreetingTimeoutMs = 10000;
constexpr DWORD kDefaultWaitMs = 50;

// Header byte of every record on a message-type pipe.
enum RecordKind : uint8_t { kLastFragment = 0, kMoreFragments = 1, kDisconnect = 2 };

// The fixed-size messages a client and the serving process exchange before any data.
struct Greeting {
    char kind;
    uint8_t reserved[3];
    uint32_t value;
};
constexpr char kConnect = 'C';  // value: the access bits below
constexpr char kWait = 'W';
constexpr char kAccepted = 'A';
constexpr char kBusy = 'B';
constexpr char kDenied = 'D';
constexpr char kTimeout = 'T';  // value: the server's default time-out
constexpr char kReady = 'R';
constexpr uint32_t kWantRead = 1;
constexpr uint32_t kWantWrite = 2;

HANDLE eventOf(const OVERLAPPED* overlapped)
{
    // The low bit only tells completion ports to stay away; it is not part of the handle.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~static_cast<ULONG_PTR>(1));
}

void setEvents(const std::vector<HANDLE>& events)
{
    for (HANDLE event : events)
        if (event)
            SetEvent(event);
}

bool sendGreeting(int fd, char kind, uint32_t value)
{
    Greeting g{kind, {0, 0, 0}, value};
    return send(fd, &g, sizeof g, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof g);
}

// Waits up to timeoutMs (-1: no limit) for one greeting. Returns 1 on success, 0 on time-out, -1 when
// the peer has gone or sent something else.
int receiveGreeting(int fd, Greeting& g, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(&g);
    while (have < sizeof g) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return 0;
        ssize_t got = recv(fd, bytes + have, sizeof g - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return -1;
        have += static_cast<size_t>(got);
    }
    return 1;
}

void drain(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

void wake(int fd)
{
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

// ---- names and socket addresses ----

// The part after \\.\pipe\ of a full pipe name, or false for anything else.
bool pipeNameOf(const wchar_t* fullName, std::wstring& name)
{
    const std::wstring prefix = L"\\\\.\\pipe\\";
    if (!fullName)
        return false;
    std::wstring full = fullName;
    if (full.size() <= prefix.size() || !iequals(full.substr(0, prefix.size()), prefix))
        return false;
    name = full.substr(prefix.size());
    return true;
}

// Pipe names ignore case; a name may hold any character but the backslash, '/' included.
std::string fileNameFor(const std::wstring& name)
{
    std::string result;
    for (char c : toUtf8(upper(name))) {
        if (c == '/')
            result += "%2F";
        else if (c == '%')
            result += "%25";
        else
            result += c;
    }
    return result;
}

std::string pipeDirectory()
{
    std::string root = machineRoot();
    mkdir(root.c_str(), 0755);
    std::string directory = root + "/pipes";
    mkdir(directory.c_str(), 0755);
    return directory;
}

// A socket address for a file of the pipe directory. Paths longer than sun_path go through the
// directory's descriptor.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& fileName)
    {
        std::string directory = pipeDirectory();
        path_ = directory + "/" + fileName;
        std::string usable = path_;
        if (usable.size() >= sizeof addr_.sun_path) {
            directoryFd_ = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            usable = "/proc/self/fd/" + std::to_string(directoryFd_) + "/" + fileName;
        }
        valid_ = fileName.size() <= 255 && usable.size() < sizeof addr_.sun_path;
        std::memset(&addr_, 0, sizeof addr_);
        addr_.sun_family = AF_UNIX;
        if (valid_)
            std::memcpy(addr_.sun_path, usable.c_str(), usable.size() + 1);
    }
    ~SocketAddress()
    {
        if (directoryFd_ >= 0)
            close(directoryFd_);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }
    const std::string& path() const { return path_; }

private:
    sockaddr_un addr_;
    std::string path_;
    int directoryFd_ = -1;
    bool valid_ = false;
};

// Connects to the socket of a name, whatever its type. Returns the descriptor or -1 with errno set;
// messageType tells which type answered.
int connectTo(const SocketAddress& address, bool& messageType)
{
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, address.get(), address.size()) == 0) {
            messageType = type == SOCK_SEQPACKET;
            return fd;
        }
        int err = errno;
        close(fd);
        errno = err;
        if (err != EPROTOTYPE)
            return -1;
    }
    return -1;
}

// ---- pipe ends ----

struct PendingTransfer {
    OVERLAPPED* overlapped;
    char* buffer;
    DWORD size;
    DWORD done = 0;       // bytes moved so far
    bool sentAny = false;  // an empty message still needs its one record
};

// The outcome of one non-blocking attempt.
struct Attempt {
    bool wouldBlock = false;
    DWORD error = ERROR_SUCCESS;
    DWORD count = 0;
};

class PipeEnd : public Stream, public Waitable {
public:
    PipeEnd(int fd, bool messageType, bool canRead, bool canWrite, bool overlapped, bool messageReadMode)
        : fd_(fd), messageType_(messageType), canRead_(canRead), canWrite_(canWrite), overlapped_(overlapped),
          messageReadMode_(messageReadMode)
    {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~PipeEnd() override
    {
        stopWorker();
        if (fd_ >= 0)
            close(fd_);
        for (int fd : retired_)
            close(fd);
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override
    {
        return transfer(false, static_cast<char*>(buffer), size, transferred, overlapped);
    }

    BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override
    {
        return transfer(true, static_cast<char*>(const_cast<void*>(buffer)), size, transferred, overlapped);
    }

    BOOL overlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override
    {
        if (!overlapped)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        std::unique_lock<std::mutex> lock(mutex_);
        if (overlapped->Internal == kPending) {
            if (!wait)
                return fail(ERROR_IO_INCOMPLETE, FALSE);
            changed_.wait(lock, [&] { return overlapped->Internal != kPending; });
        }
        if (transferred)
            *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        const auto status = static_cast<DWORD>(overlapped->Internal);
        return status == ERROR_SUCCESS ? TRUE : fail(status, FALSE);
    }

    BOOL cancelIo() override
    {
        std::vector<HANDLE> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abortAll(ERROR_OPERATION_ABORTED, events);
        }
        announce(events);
        return TRUE;
    }

    // Returns once the peer has read everything written, or has gone.
    BOOL flush() override
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closed_)
                    return fail(ERROR_INVALID_HANDLE, FALSE);
                if (fd_ < 0)
                    return TRUE;
                int queued = 0;
                if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0)
                    return TRUE;
                pollfd p{fd_, 0, 0};
                if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
                    return TRUE;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void lastHandleClosed() override
    {
        std::vector<HANDLE> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            abortAll(ERROR_OPERATION_ABORTED, events);
            // Wakes every poll on the socket; the peer sees the pipe end (unless a child still has it).
            if (fd_ >= 0 && !sharedWithChild_)
                shutdown(fd_, SHUT_RDWR);
        }
        announce(events);
        stopWorker();
    }

    // Like a file, the handle itself is signalled when an I/O request finishes.
    bool signaled() override { return ioSignaled_; }

    // A child process is given the socket itself as its standard handle.
    int childDescriptor() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sharedWithChild_ = true;
        return fd_;
    }

    // Who serves the pipe: the process the socket is connected to, or this one for a server instance.
    virtual BOOL serverCredentials(ucred& credentials)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return fail(ERROR_INVALID_HANDLE, FALSE);
        if (fd_ < 0)
            return fail(ERROR_PIPE_NOT_CONNECTED, FALSE);
        socklen_t size = sizeof credentials;
        if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            return failWithErrno();
        return TRUE;
    }

    BOOL setReadMode(bool message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (message && !messageType_)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        messageReadMode_ = message;
        return TRUE;
    }

protected:
    // Why a server instance without a client cannot transfer; 0 when the socket can be used.
    virtual DWORD notConnectedError() const { return fd_ >= 0 ? ERROR_SUCCESS : ERROR_PIPE_NOT_CONNECTED; }

    // Completes every outstanding transfer with the given error. Caller holds the lock.
    virtual void abortAll(DWORD error, std::vector<HANDLE>& events)
    {
        for (auto* queue : {&reads_, &writes_}) {
            for (PendingTransfer& t : *queue)
                complete(t.overlapped, error, t.done, events);
            queue->clear();
        }
    }

    // Signals what the finished requests name, wakes GetOverlappedResult and signals the handle.
    void announce(const std::vector<HANDLE>& events)
    {
        setEvents(events);
        {
            std::lock_guard<std::mutex> guard(waitLock());
            ioSignaled_ = true;
        }
        notifyWaiters();
        changed_.notify_all();
    }

    void unsignal()
    {
        std::lock_guard<std::mutex> guard(waitLock());
        ioSignaled_ = false;
    }

    void complete(OVERLAPPED* overlapped, DWORD error, DWORD count, std::vector<HANDLE>& events)
    {
        events.push_back(eventOf(overlapped));
        overlapped->InternalHigh = count;
        overlapped->Internal = error;
    }

    // Gives up the socket (a server disconnecting): shut down now, closed once nobody polls it.
    void retireSocket()
    {
        if (fd_ < 0)
            return;
        shutdown(fd_, SHUT_RDWR);
        if (pollers_ == 0)
            close(fd_);
        else
            retired_.push_back(fd_);
        fd_ = -1;
        message_.clear();
        partial_.clear();
        haveMessage_ = false;
        peerDisconnected_ = false;
        wake(wakeFd_);
    }

    // Sends the record that tells a message-mode client that the server disconnected it.
    void sendDisconnect()
    {
        if (fd_ < 0 || !messageType_)
            return;
        uint8_t header = kDisconnect;
        send(fd_, &header, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_;
    bool closed_ = false;
    bool sharedWithChild_ = false;
    const bool messageType_;
    bool canRead_;
    bool canWrite_;
    const bool overlapped_;

private:
    BOOL transfer(bool writing, char* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
    {
        if (!buffer && size > 0)
            return fail(ERROR_NOACCESS, FALSE);
        if (overlapped_ && overlapped)
            return startOverlapped(writing, buffer, size, transferred, overlapped);

        PendingTransfer t{overlapped, buffer, size};
        Attempt a = runBlocking(writing, t);
        if (transferred)
            *transferred = a.count;
        if (overlapped) {
            // A synchronous handle still reports through the record it was given.
            std::vector<HANDLE> events;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                complete(overlapped, a.error, a.count, events);
            }
            announce(events);
        }
        return a.error == ERROR_SUCCESS ? TRUE : fail(a.error, FALSE);
    }

    Attempt runBlocking(bool writing, PendingTransfer& t)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (closed_)
                return Attempt{false, ERROR_INVALID_HANDLE, t.done};
            Attempt a = writing ? trySend(t) : tryReceive(t.buffer, t.size);
            if (!a.wouldBlock)
                return a;
            pollfd p{fd_, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
            ++pollers_;
            lock.unlock();
            poll(&p, 1, -1);
            lock.lock();
            releasePoller();
        }
    }

    BOOL startOverlapped(bool writing, char* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
    {
        HANDLE event = eventOf(overlapped);
        if (event)
            ResetEvent(event);
        unsignal();
        std::vector<HANDLE> events;
        Attempt a;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return fail(ERROR_INVALID_HANDLE, FALSE);
            auto& queue = writing ? writes_ : reads_;
            PendingTransfer t{overlapped, buffer, size};
            // Requests of one direction complete in order: behind a queued one, a new one waits too.
            a = queue.empty() ? (writing ? trySend(t) : tryReceive(buffer, size)) : Attempt{true};
            if (a.wouldBlock) {
                overlapped->InternalHigh = t.done;
                overlapped->Internal = kPending;
                queue.push_back(t);
                startWorker();
                wake(wakeFd_);
                return fail(ERROR_IO_PENDING, FALSE);
            }
            // Failures other than a partial message are reported at once and signal nothing.
            if (a.error == ERROR_SUCCESS || a.error == ERROR_MORE_DATA)
                complete(overlapped, a.error, a.count, events);
        }
        announce(events);
        if (transferred)
            *transferred = a.count;
        return a.error == ERROR_SUCCESS ? TRUE : fail(a.error, FALSE);
    }

    DWORD usableError(bool writing) const
    {
        if (writing ? !canWrite_ : !canRead_)
            return ERROR_ACCESS_DENIED;
        if (DWORD error = notConnectedError())
            return error;
        if (peerDisconnected_)
            return ERROR_PIPE_NOT_CONNECTED;
        return ERROR_SUCCESS;
    }

    static DWORD socketError(int err)
    {
        switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            return ERROR_NO_DATA;
        default:
            return errnoToWin32(err);
        }
    }

    // One non-blocking step of a write; progress is kept in t. Caller holds the lock.
    Attempt trySend(PendingTransfer& t)
    {
        if (DWORD error = usableError(true))
            return Attempt{false, error, t.done};
        while (t.done < t.size || (messageType_ && !t.sentAny)) {
            const size_t chunk = std::min(kFragment, static_cast<size_t>(t.size - t.done));
            ssize_t sent;
            if (messageType_) {
                uint8_t header = t.done + chunk == t.size ? kLastFragment : kMoreFragments;
                iovec parts[2] = {{&header, 1}, {t.buffer + t.done, chunk}};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                    sent -= 1;
            } else {
                sent = send(fd_, t.buffer + t.done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (sent < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return Attempt{true, ERROR_SUCCESS, t.done};
                return Attempt{false, socketError(errno), t.done};
            }
            t.done += static_cast<DWORD>(sent);
            t.sentAny = true;
        }
        return Attempt{false, ERROR_SUCCESS, t.done};
    }

    // One non-blocking read. Caller holds the lock.
    Attempt tryReceive(char* buffer, DWORD size)
    {
        if (DWORD error = usableError(false))
            return Attempt{false, error, 0};
        if (!messageType_) {
            if (size == 0)
                return Attempt{};
            ssize_t got = recv(fd_, buffer, size, MSG_DONTWAIT);
            if (got > 0)
                return Attempt{false, ERROR_SUCCESS, static_cast<DWORD>(got)};
            if (got == 0)
                return Attempt{false, ERROR_BROKEN_PIPE, 0};
            if (errno == EAGAIN || errno == EINTR)
                return Attempt{true};
            return Attempt{false, errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWin32(errno), 0};
        }
        for (;;) {
            if (haveMessage_) {
                const size_t left = message_.size() - messageOffset_;
                if (left == 0 && !messageReadMode_) {
                    // Byte read mode has nothing to return for an empty message.
                    haveMessage_ = false;
                    continue;
                }
                const auto count = static_cast<DWORD>(std::min<size_t>(size, left));
                if (count > 0)
                    std::memcpy(buffer, message_.data() + messageOffset_, count);
                messageOffset_ += count;
                const bool more = messageOffset_ < message_.size();
                if (!more) {
                    haveMessage_ = false;
                    message_.clear();
                }
                return Attempt{false, more && messageReadMode_ ? static_cast<DWORD>(ERROR_MORE_DATA) : ERROR_SUCCESS,
                               count};
            }
            ssize_t length = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (length < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return Attempt{true};
                return Attempt{false, errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWin32(errno), 0};
            }
            if (length == 0) {
                partial_.clear();
                return Attempt{false, ERROR_BROKEN_PIPE, 0};
            }
            std::vector<char> record(static_cast<size_t>(length));
            if (recv(fd_, record.data(), record.size(), MSG_DONTWAIT) != length)
                return Attempt{false, ERROR_BROKEN_PIPE, 0};
            const auto kind = static_cast<uint8_t>(record[0]);
            if (kind == kDisconnect) {
                peerDisconnected_ = true;
                partial_.clear();
                return Attempt{false, ERROR_PIPE_NOT_CONNECTED, 0};
            }
            partial_.insert(partial_.end(), record.begin() + 1, record.end());
            if (kind == kMoreFragments)
                continue;
            message_.swap(partial_);
            partial_.clear();
            messageOffset_ = 0;
            haveMessage_ = true;
        }
    }

    void releasePoller()
    {
        if (--pollers_ == 0) {
            for (int fd : retired_)
                close(fd);
            retired_.clear();
        }
    }

    // Caller holds the lock.
    void startWorker()
    {
        if (!worker_.joinable() && !stopping_)
            worker_ = std::thread([this] { workerLoop(); });
    }

    void stopWorker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        if (wakeFd_ >= 0)
            wake(wakeFd_);
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
            worker_.join();
    }

    // Moves queued requests on as far as the socket allows. Caller holds the lock.
    void progress(std::vector<HANDLE>& events)
    {
        while (!reads_.empty()) {
            PendingTransfer& t = reads_.front();
            Attempt a = tryReceive(t.buffer, t.size);
            if (a.wouldBlock)
                break;
            complete(t.overlapped, a.error, a.count, events);
            reads_.pop_front();
        }
        while (!writes_.empty()) {
            PendingTransfer& t = writes_.front();
            Attempt a = trySend(t);
            if (a.wouldBlock)
                break;
            complete(t.overlapped, a.error, a.count, events);
            writes_.pop_front();
        }
    }

    void workerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            std::vector<HANDLE> events;
            progress(events);
            if (!events.empty()) {
                lock.unlock();
                announce(events);
                lock.lock();
                continue;
            }
            short wanted = static_cast<short>((reads_.empty() ? 0 : POLLIN) | (writes_.empty() ? 0 : POLLOUT));
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, wanted, 0}};
            const nfds_t count = fd_ >= 0 && wanted ? 2 : 1;
            ++pollers_;
            lock.unlock();
            poll(fds, count, -1);
            drain(wakeFd_);
            lock.lock();
            releasePoller();
        }
    }

    bool messageReadMode_;
    bool peerDisconnected_ = false;
    // The message being read and the fragments of the next one.
    std::vector<char> message_;
    size_t messageOffset_ = 0;
    bool haveMessage_ = false;
    std::vector<char> partial_;
    std::deque<PendingTransfer> reads_;
    std::deque<PendingTransfer> writes_;
    int pollers_ = 0;
    std::vector<int> retired_;
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread worker_;
    bool ioSignaled_ = true;  // guarded by waitLock()
};

class NameServer;

// One instance of a named pipe, as its server holds it.
class ServerInstance : public PipeEnd {
public:
    enum class State { Listening, Connected, Disconnected };

    ServerInstance(bool messageType, DWORD openMode, bool messageReadMode)
        : PipeEnd(-1, messageType, (openMode & PIPE_ACCESS_INBOUND) != 0, (openMode & PIPE_ACCESS_OUTBOUND) != 0,
                  (openMode & FILE_FLAG_OVERLAPPED) != 0, messageReadMode)
    {
    }

    void setServer(std::shared_ptr<NameServer> server) { server_ = std::move(server); }

    bool listening()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == State::Listening && !closed_;
    }

    // Takes a client that asks for the given access: its answer to the client's greeting.
    char attach(int fd, uint32_t access)
    {
        std::vector<HANDLE> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state_ != State::Listening || closed_)
                return kBusy;
            if (((access & kWantRead) && !canWrite_) || ((access & kWantWrite) && !canRead_))
                return kDenied;
            if (!sendGreeting(fd, kAccepted, 0))
                return 0;
            fd_ = fd;
            state_ = State::Connected;
            if (pendingConnect_) {
                complete(pendingConnect_, ERROR_SUCCESS, 0, events);
                pendingConnect_ = nullptr;
            }
        }
        announce(events);
        return kAccepted;
    }

    BOOL connect(OVERLAPPED* overlapped);
    BOOL disconnect();
    void lastHandleClosed() override;

    BOOL serverCredentials(ucred& credentials) override
    {
        credentials.pid = getpid();
        credentials.uid = geteuid();
        credentials.gid = getegid();
        return TRUE;
    }

protected:
    DWORD notConnectedError() const override
    {
        switch (state_) {
        case State::Listening:
            return ERROR_PIPE_LISTENING;
        case State::Disconnected:
            return ERROR_PIPE_NOT_CONNECTED;
        default:
            return PipeEnd::notConnectedError();
        }
    }

    void abortAll(DWORD error, std::vector<HANDLE>& events) override
    {
        PipeEnd::abortAll(error, events);
        if (pendingConnect_) {
            complete(pendingConnect_, error, 0, events);
            pendingConnect_ = nullptr;
        }
    }

private:
    State state_ = State::Listening;
    OVERLAPPED* pendingConnect_ = nullptr;
    std::shared_ptr<NameServer> server_;
};

// The listening socket of one pipe name in this process, with its instances and acceptor thread.
class NameServer {
public:
    NameServer(std::wstring key, bool messageType, DWORD maxInstances, DWORD defaultTimeout)
        : key_(std::move(key)), messageType_(messageType), maxInstances_(maxInstances),
          defaultTimeout_(defaultTimeout ? defaultTimeout : kDefaultWaitMs)
    {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~NameServer()
    {
        if (listenFd_ >= 0)
            close(listenFd_);
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    // Binds and listens on the name's socket file; a Win32 code on failure.
    DWORD listenOn(const SocketAddress& address, bool firstInstance)
    {
        if (!address.valid())
            return ERROR_INVALID_NAME;
        const int type = (messageType_ ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
        for (int attempt = 0; attempt < 2; ++attempt) {
            listenFd_ = socket(AF_UNIX, type, 0);
            if (listenFd_ < 0)
                return errnoToWin32(errno);
            if (bind(listenFd_, address.get(), address.size()) == 0) {
                if (listen(listenFd_, SOMAXCONN) != 0)
                    return errnoToWin32(errno);
                path_ = address.path();
                return ERROR_SUCCESS;
            }
            const int err = errno;
            close(listenFd_);
            listenFd_ = -1;
            if (err != EADDRINUSE)
                return errnoToWin32(err);
            // The file may be left over from a process that ended: only a live listener keeps the name.
            bool ignored;
            int probe = connectTo(address, ignored);
            if (probe >= 0 || errno == EPROTOTYPE) {
                if (probe >= 0)
                    close(probe);
                return firstInstance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
            }
            unlink(address.path().c_str());
        }
        return ERROR_PIPE_BUSY;
    }

    void start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

    bool messageType() const { return messageType_; }

    // Adds an instance unless the name already has its maximum.
    bool add(const std::shared_ptr<ServerInstance>& instance)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (instances_.size() >= maxInstances_)
            return false;
        instances_.push_back(instance);
        return true;
    }

    // Removes an instance; true when it was the last one.
    bool remove(const ServerInstance* instance)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instances_.erase(std::remove_if(instances_.begin(), instances_.end(),
                                        [&](const std::weak_ptr<ServerInstance>& w) {
                                            auto p = w.lock();
                                            return !p || p.get() == instance;
                                        }),
                         instances_.end());
        return instances_.empty();
    }

    // An instance became available: tell the waiting clients.
    void instanceListening() { wake(wakeFd_); }

    // Takes the name away from new clients and ends the acceptor.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake(wakeFd_);
        if (acceptor_.joinable() && acceptor_.get_id() != std::this_thread::get_id())
            acceptor_.join();
    }

    const std::string& path() const { return path_; }
    const std::wstring& key() const { return key_; }

private:
    std::vector<std::shared_ptr<ServerInstance>> liveInstances()
    {
        std::vector<std::shared_ptr<ServerInstance>> result;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : instances_)
            if (auto p = w.lock())
                result.push_back(std::move(p));
        return result;
    }

    bool anyListening()
    {
        for (auto& instance : liveInstances())
            if (instance->listening())
                return true;
        return false;
    }

    void admit(int fd, uint32_t access)
    {
        char answer = kBusy;
        for (auto& instance : liveInstances()) {
            answer = instance->attach(fd, access);
            if (answer == kAccepted)
                return;
            if (answer != kBusy)
                break;
        }
        if (answer)
            sendGreeting(fd, answer, 0);
        close(fd);
    }

    void greet(int fd)
    {
        Greeting g{};
        if (receiveGreeting(fd, g, 0) != 1) {
            close(fd);
            return;
        }
        if (g.kind == kConnect) {
            admit(fd, g.value);
        } else if (g.kind == kWait && sendGreeting(fd, kTimeout, defaultTimeout_)) {
            waiting_.push_back(fd);
        } else {
            close(fd);
        }
    }

    void acceptLoop()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    break;
            }
            std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
            for (int fd : greeting_)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : waiting_)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                break;
            drain(wakeFd_);

            std::vector<int> arrived;
            for (size_t i = 2; i < 2 + greeting_.size(); ++i)
                if (fds[i].revents)
                    arrived.push_back(fds[i].fd);
            for (size_t i = 2 + greeting_.size(); i < fds.size(); ++i)
                if (fds[i].revents) {
                    // A waiting client that went away.
                    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), fds[i].fd));
                    close(fds[i].fd);
                }
            for (int fd : arrived) {
                greeting_.erase(std::find(greeting_.begin(), greeting_.end(), fd));
                greet(fd);
            }
            if (fds[1].revents & POLLIN) {
                int fd;
                while ((fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
                    greeting_.push_back(fd);
            }
            if (!waiting_.empty() && anyListening()) {
                for (int fd : waiting_) {
                    sendGreeting(fd, kReady, 0);
                    close(fd);
                }
                waiting_.clear();
            }
        }
        for (int fd : greeting_)
            close(fd);
        for (int fd : waiting_)
            close(fd);
        greeting_.clear();
        waiting_.clear();
    }

    const std::wstring key_;
    const bool messageType_;
    const DWORD maxInstances_;
    const DWORD defaultTimeout_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::weak_ptr<ServerInstance>> instances_;
    std::thread acceptor_;
    // Used by the acceptor thread only.
    std::vector<int> greeting_;
    std::vector<int> waiting_;
};

// The names this process serves.
struct NameTable {
    std::mutex lock;
    std::map<std::wstring, std::shared_ptr<NameServer>> names;
};

NameTable& nameTable()
{
    // Leaked on purpose: instances may still be closed from static destructors.
    static NameTable* table = new NameTable;
    return *table;
}

BOOL ServerInstance::connect(OVERLAPPED* overlapped)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_)
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (state_ == State::Connected) {
        pollfd p{fd_, 0, 0};
        const bool peerGone = poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
        return fail(peerGone ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED, FALSE);
    }
    if (state_ == State::Disconnected) {
        state_ = State::Listening;
        server_->instanceListening();
    }
    if (overlapped_ && overlapped) {
        if (pendingConnect_)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        if (HANDLE event = eventOf(overlapped))
            ResetEvent(event);
        unsignal();
        overlapped->Internal = kPending;
        overlapped->InternalHigh = 0;
        pendingConnect_ = overlapped;
        return fail(ERROR_IO_PENDING, FALSE);
    }
    changed_.wait(lock, [&] { return state_ != State::Listening || closed_; });
    const DWORD error = closed_ ? ERROR_OPERATION_ABORTED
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
    if (last)
        server->stop();
}

uint32_t accessWanted(DWORD desiredAccess)
{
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
    int fd = connectTo(address, messageType);
    if (fd < 0) {
        const int err = errno;
        return fail(err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                                            : errnoToWin32(err),
                    INVALID_HANDLE_VALUE);
    }
    const uint32_t wanted = accessWanted(desiredAccess);
    Greeting answer{};
    int received = sendGreeting(fd, kConnect, wanted) ? receiveGreeting(fd, answer, kGreetingTimeoutMs) : -1;
    if (received != 1 || answer.kind != kAccepted) {
        close(fd);
        DWORD error = ERROR_FILE_NOT_FOUND;  // the server went away during the greeting
        if (received == 0 || answer.kind == kBusy)
            error = ERROR_PIPE_BUSY;
        else if (answer.kind == kDenied)
            error = ERROR_ACCESS_DENIED;
        return fail(error, INVALID_HANDLE_VALUE);
    }
    // A client end always starts in byte read mode.
    auto end = std::make_shared<PipeEnd>(fd, messageType, (wanted & kWantRead) != 0, (wanted & kWantWrite) != 0,
                                         (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, false);
    return insertHandle(end, securityAttributes && securityAttributes->bInheritHandle);
}

}  // namespace winapi

using namespace winapi;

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
    if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || (dwOpenMode & ~knownOpen) || (dwPipeMode & ~knownPipe) ||
        nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES || (messageRead && !messageType))
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

    auto instance = std::make_shared<ServerInstance>(messageType, dwOpenMode, messageRead);
    const std::wstring key = upper(name);
    const bool first = (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    std::shared_ptr<NameServer> server;
    {
        NameTable& table = nameTable();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.names.find(key);
        if (it != table.names.end()) {
            server = it->second;
            if (first || server->messageType() != messageType)
                return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
            if (!server->add(instance))
                return fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
        } else {
            server = std::make_shared<NameServer>(key, messageType, nMaxInstances, nDefaultTimeOut);
            SocketAddress address(fileNameFor(name));
            if (DWORD error = server->listenOn(address, first))
                return fail(error, INVALID_HANDLE_VALUE);
            server->add(instance);
            server->start();
            table.names[key] = server;
        }
        instance->setServer(server);
    }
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
    bool messageType;
    int fd = address.valid() ? connectTo(address, messageType) : -1;
    if (fd < 0)
        return fail(ERROR_FILE_NOT_FOUND, FALSE);
    Greeting g{};
    if (!sendGreeting(fd, kWait, 0) || receiveGreeting(fd, g, kGreetingTimeoutMs) != 1 || g.kind != kTimeout) {
        close(fd);
        return fail(ERROR_FILE_NOT_FOUND, FALSE);
    }
    const DWORD limit = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? g.value : nTimeOut;
    const int wait = limit == NMPWAIT_WAIT_FOREVER ? -1 : static_cast<int>(std::min<DWORD>(limit, 0x7FFFFFFF));
    const int received = receiveGreeting(fd, g, wait);
    close(fd);
    if (received == 1 && g.kind == kReady)
        return TRUE;
    return fail(received == 0 ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND, FALSE);
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD /*lpMaxCollectionCount*/,
                                    LPDWORD /*lpCollectDataTimeout*/)
{
    auto end = lookup<PipeEnd>(hNamedPipe);
    if (!end)
        return FALSE;
    if (!lpMode)
        return TRUE;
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
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return failWithErrno();
    const bool inheritable = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
    *hReadPipe = insertHandle(std::make_shared<PipeEnd>(fds[0], false, true, false, false, false), inheritable);
    *hWritePipe = insertHandle(std::make_shared<PipeEnd>(fds[1], false, false, true, false, false), inheritable);
    return TRUE;
}

}  // extern "C"
