// The pipe end: transfers on its socket, the queue of overlapped requests and its worker.
#include "pipe_end.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace winapi::pipes {

// Each transfer first tries the socket without blocking, through trySend or tryReceive. If it must
// wait, the caller either polls in runBlocking or leaves an overlapped request on a queue. The
// worker thread finishes queued requests through progress; a thread waiting for a read's result
// can do the same through help. The queues, the socket and the poll bookkeeping are shared under
// mutex_, which is released around each sleep. Events of finished requests are collected in a list
// under the lock, and announce signals them once the lock is released, because it takes mutex_
// itself.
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

// Reads until the descriptor has nothing left, so it must be non-blocking or the last read would
// hang. One read resets an eventfd's counter, so three wakes are cleared together.
void drain(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {
    }
}

// The descriptor stays readable until drained, so a wake sent just before the other thread enters
// poll is not lost. A write refused because the counter is full does no harm: the descriptor is
// readable already.
void wake(int fd)
{
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

bool PipeThread::start(std::function<void()> body)
{
    // Stored before the thread exists, because run may call it at once.
    body_ = std::move(body);
    handle_ = CreateThread(nullptr, 0, &PipeThread::run, this, 0, &id_);
    return handle_ != nullptr;
}

DWORD WINAPI PipeThread::run(LPVOID self)
{
    static_cast<PipeThread*>(self)->body_();
    return 0;
}

void PipeThread::join()
{
    if (!handle_)
        return;
    // A thread that waited for its own end would never return, so the worker itself only gives up
    // the handle.
    if (id_ != GetCurrentThreadId())
        WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
}

PipeEnd::PipeEnd(UniqueFd socket, bool messageType, bool canRead, bool canWrite, bool overlapped, bool messageReadMode)
    : socket_(std::move(socket)),
      messageType_(messageType),
      canRead_(canRead),
      canWrite_(canWrite),
      overlapped_(overlapped),
      messageReadMode_(messageReadMode),
      helperWakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      graceTimer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
    wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// The calling thread stands in for the worker: it polls the socket, its own wakeFd and
// helperWakeFd_, then runs progress. A true result only says that it slept and tried, not that a
// read finished, so callers check their own request again. A wakeFd of -1 is ignored by poll.
bool PipeEnd::help(int wakeFd, DWORD milliseconds)
{
    std::vector<HANDLE> events;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_ || !socket_ || reads_.empty())
            return false;
        ++helpers_;
        // A wake left over from an earlier helper would end this poll at once.
        if (helperWoken_) {
            drain(helperWakeFd_.get());
            helperWoken_ = false;
        }
        disarmGrace();
        // The worker may be asleep on the socket: it takes it out of its poll.
        if (workerWatchesReads_)
            wake(wakeFd_.get());
        pollfd fds[3] = {{socket_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {helperWakeFd_.get(), POLLIN, 0}};
        ++pollers_;
        lock.unlock();
        // The cap keeps a long finite time from turning negative as an int, which poll would take
        // as no limit.
        poll(fds, 3, milliseconds == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(milliseconds, 0x7FFFFFFF)));
        lock.lock();
        releasePoller();
        // Leaves the count before progress runs, so that wakeHelper there writes only if another
        // helper is still asleep.
        --helpers_;
        progress(events);
        // Reads still queued when this thread stops helping go back to the worker.
        if (helpers_ == 0 && !reads_.empty())
            wake(wakeFd_.get());
    }
    if (!events.empty())
        announce(events);
    return true;
}

BOOL PipeEnd::read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
{
    return transfer(false, static_cast<char*>(buffer), size, transferred, overlapped);
}

BOOL PipeEnd::write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
{
    return transfer(true, static_cast<char*>(const_cast<void*>(buffer)), size, transferred, overlapped);
}

// A record still at kPending is waited for; otherwise its Internal holds the final error code and
// InternalHigh the byte count. The count is handed out on failure too, so a read ending in
// ERROR_MORE_DATA returns FALSE with a valid count.
BOOL PipeEnd::overlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait)
{
    if (!overlapped)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::unique_lock<std::mutex> lock(mutex_);
    if (overlapped->Internal == kPending) {
        if (!wait)
            return fail(ERROR_IO_INCOMPLETE, FALSE);
        // The calling thread reads for itself while its read is queued (and the socket there).
        bool helped = true;
        // One round of help may finish only an earlier read in the queue, so the loop goes on
        // until this one is done. Writes, and reads that help turns down, fall through to the
        // condition variable, which announce notifies.
        while (helped && overlapped->Internal == kPending && isQueuedRead(overlapped)) {
            lock.unlock();
            helped = help(-1, INFINITE);
            lock.lock();
        }
        changed_.wait(lock, [&] { return overlapped->Internal != kPending; });
    }
    if (transferred)
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto status = static_cast<DWORD>(overlapped->Internal);
    return status == ERROR_SUCCESS ? TRUE : fail(status, FALSE);
}

BOOL PipeEnd::cancelIo()
{
    std::vector<HANDLE> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abortAll(ERROR_OPERATION_ABORTED, events);
    }
    announce(events);
    return TRUE;
}

// Asks the socket every millisecond how much sent data is still unread. The sleep is outside the
// lock so that other transfers can go on meanwhile.
BOOL PipeEnd::flush()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return fail(ERROR_INVALID_HANDLE, FALSE);
            if (!socket_)
                return TRUE;
            int queued = 0;
            if (ioctl(socket_.get(), SIOCOUTQ, &queued) != 0 || queued == 0)
                return TRUE;
            // No events are requested because poll reports a hang-up or an error regardless;
            // without this check, data that a vanished peer never read could keep the loop going.
            pollfd p{socket_.get(), 0, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
                return TRUE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PipeEnd::lastHandleClosed()
{
    std::vector<HANDLE> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        abortAll(ERROR_OPERATION_ABORTED, events);
        // Wakes every poll on the socket; the peer sees the pipe end (unless a child still has it).
        if (socket_ && !sharedWithChild_)
            shutdown(socket_.get(), SHUT_RDWR);
    }
    announce(events);
    // Called without the lock, since the worker needs it to leave its loop before it can be
    // joined.
    stopWorker();
}

int PipeEnd::childDescriptor()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown acts on the connection itself and not on one descriptor, so after this
    // lastHandleClosed must not shut it down under the child.
    sharedWithChild_ = true;
    return socket_.get();
}

BOOL PipeEnd::serverCredentials(ucred& credentials)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!socket_)
        return fail(ERROR_PIPE_NOT_CONNECTED, FALSE);
    socklen_t size = sizeof credentials;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return failWithErrno();
    return TRUE;
}

// The mode is looked up at each receive attempt, so a change also affects reads already queued and
// the rest of a message partly read.
BOOL PipeEnd::setReadMode(bool message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (message && !messageType_)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    messageReadMode_ = message;
    return TRUE;
}

// Each request reports the bytes it had already moved. Sleeping helpers are woken so that they
// find their reads gone; the caller announces the events after releasing the lock.
void PipeEnd::abortAll(DWORD error, std::vector<HANDLE>& events)
{
    wakeHelper();
    for (auto* queue : {&reads_, &writes_}) {
        for (PendingTransfer& t : *queue)
            complete(t.overlapped, error, t.done, events);
        queue->clear();
    }
}

// Must be called without mutex_ or waitLock() held, as both are taken here. Helpers are detached
// before the events are set: once an event is set, its owner may start a new read with it, and a
// late detach would remove that read's helper.
void PipeEnd::announce(const std::vector<HANDLE>& events)
{
    for (HANDLE event : events)
        if (event)
            forgetHelper(event);
    setEvents(events);
    bool wasSignaled;
    {
        std::lock_guard<std::mutex> guard(waitLock());
        wasSignaled = ioSignaled_;
        ioSignaled_ = true;
    }
    // Each event set has told the waiters already; the handle itself changed only when it
    // was not signalled before.
    if (!wasSignaled)
        notifyWaiters();
    changed_.notify_all();
}

void PipeEnd::unsignal()
{
    std::lock_guard<std::mutex> guard(waitLock());
    ioSignaled_ = false;
}

// Caller holds the lock. The event is copied out here because once Internal is no longer kPending
// the owner may reuse or free the record, so nothing may touch it after the lock is released.
void PipeEnd::complete(OVERLAPPED* overlapped, DWORD error, DWORD count, std::vector<HANDLE>& events)
{
    events.push_back(eventOf(overlapped));
    overlapped->InternalHigh = count;
    overlapped->Internal = error;
}

// Caller holds the lock. Closing a descriptor that another thread polls would let its number be
// reused under that thread, so with pollers about it is parked in retired_ until releasePoller
// sees the last one return.
void PipeEnd::retireSocket()
{
    if (!socket_)
        return;
    shutdown(socket_.get(), SHUT_RDWR);
    if (pollers_ == 0)
        socket_.reset();
    else
        retired_.push_back(std::move(socket_));
    // Read state belongs to the old connection; a half-read record must not be served to the next
    // client.
    inMessage_ = false;
    readBroken_ = false;
    peerDisconnected_ = false;
    wake(wakeFd_.get());
    wakeHelper();
}

// Has to run before retireSocket, which takes the socket away. It is a single attempt whose result
// is ignored, so a full socket cannot hold up the disconnect. Byte pipes have no header to carry
// the notice.
void PipeEnd::sendDisconnect()
{
    if (!socket_ || !messageType_)
        return;
    uint8_t header = kDisconnect;
    send(socket_.get(), &header, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Only a handle opened as overlapped and given a record takes the queued path; every other
// combination blocks the caller. A null buffer is accepted for zero bytes.
BOOL PipeEnd::transfer(bool writing, char* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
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

// Progress stays in t between attempts, so a long write resumes where it stopped. The result of
// poll is not examined: the next round notices a close, a retired socket or an error by itself.
Attempt PipeEnd::runBlocking(bool writing, PendingTransfer& t)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closed_)
            return Attempt{false, ERROR_INVALID_HANDLE, t.done};
        Attempt a = writing ? trySend(t) : tryReceive(t);
        if (!a.wouldBlock)
            return a;
        pollfd p{socket_.get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        ++pollers_;
        lock.unlock();
        poll(&p, 1, -1);
        lock.lock();
        releasePoller();
    }
}

BOOL PipeEnd::startOverlapped(bool writing, char* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped)
{
    HANDLE event = eventOf(overlapped);
    // The event and the handle are reset before the first attempt; resetting later could wipe out
    // the signal of a request that has already finished.
    if (event)
        ResetEvent(event);
    unsignal();
    std::vector<HANDLE> events;
    Attempt a;
    bool offer = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return fail(ERROR_INVALID_HANDLE, FALSE);
        auto& queue = writing ? writes_ : reads_;
        PendingTransfer t{overlapped, buffer, size};
        // Requests of one direction complete in order: behind a queued one, a new one waits too.
        a = queue.empty() ? (writing ? trySend(t) : tryReceive(t)) : Attempt{true};
        // A request may only be queued if a worker exists to finish it, so failure to start one
        // becomes the result of the request.
        if (a.wouldBlock && !startWorker())
            a = Attempt{false, GetLastError(), t.done};
        if (a.wouldBlock) {
            overlapped->InternalHigh = t.done;
            overlapped->Internal = kPending;
            queue.push_back(t);
            // A read with an event is likely to be waited for, so the worker is held back for a
            // short grace and the waiting thread gets the chance to finish it. Writes, and reads
            // without an event, wake the worker unless it already watches for them.
            offer = !writing && event;
            // A worker that watches the socket for this direction already needs no wake.
            if (offer && !workerWatchesReads_)
                armGrace();
            else if (writing || !workerWatchesReads_)
                wake(wakeFd_.get());
        }
        // Failures other than a partial message are reported at once and signal nothing.
        if (!a.wouldBlock && (a.error == ERROR_SUCCESS || a.error == ERROR_MORE_DATA))
            complete(overlapped, a.error, a.count, events);
    }
    if (a.wouldBlock) {
        // Done without the lock, which offerHelper takes itself. The read may finish in between,
        // and offerHelper checks for that.
        if (offer)
            offerHelper(overlapped, event);
        return fail(ERROR_IO_PENDING, FALSE);
    }
    announce(events);
    if (transferred)
        *transferred = a.count;
    return a.error == ERROR_SUCCESS ? TRUE : fail(a.error, FALSE);
}

DWORD PipeEnd::usableError(bool writing) const
{
    if (writing ? !canWrite_ : !canRead_)
        return ERROR_ACCESS_DENIED;
    if (DWORD error = notConnectedError())
        return error;
    if (peerDisconnected_)
        return ERROR_PIPE_NOT_CONNECTED;
    return ERROR_SUCCESS;
}

// For sending only: the receive side turns ECONNRESET into ERROR_BROKEN_PIPE instead.
DWORD PipeEnd::socketError(int err)
{
    switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return ERROR_NO_DATA;
    default: return errnoToWin32(err);
    }
}

// A message goes out as records of one header byte and at most kFragment bytes. One of 2 *
// kFragment + 1 bytes becomes two kMoreFragments records and a kLastFragment record of one byte;
// exactly kFragment bytes need just one kLastFragment record. An empty message sends the header
// alone, and sentAny then ends the loop. When the socket is full, t.done marks where the next
// attempt continues.
Attempt PipeEnd::trySend(PendingTransfer& t)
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
            sent = sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            // The header byte is not part of the caller's data and must not count as transferred.
            if (sent > 0)
                sent -= 1;
        } else {
            sent = send(socket_.get(), t.buffer + t.done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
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

Attempt PipeEnd::tryReceive(PendingTransfer& t)
{
    if (DWORD error = usableError(false))
        return Attempt{false, error, t.done};
    if (!messageType_) {
        // Receiving into zero bytes would return 0, which further down means that the peer has
        // closed.
        if (t.size == 0)
            return Attempt{};
        ssize_t got = recv(socket_.get(), t.buffer, t.size, MSG_DONTWAIT);
        if (got > 0)
            return Attempt{false, ERROR_SUCCESS, static_cast<DWORD>(got)};
        if (got == 0)
            return Attempt{false, ERROR_BROKEN_PIPE, 0};
        if (errno == EAGAIN || errno == EINTR)
            return Attempt{true};
        return Attempt{false, errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWin32(errno), 0};
    }
    for (;;) {
        if (inMessage_) {
            // Take a 10-byte message and a 4-byte read: 4 bytes are copied and the read ends with
            // ERROR_MORE_DATA, or with success in byte read mode. The next read gets the remaining
            // 6 and success, as the offset reaches 10 in the last fragment. If a fragment runs out
            // with room left in the buffer, the loop fetches the next record.
            const size_t count = std::min<size_t>(recordSize_ - recordOffset_, t.size - t.done);
            if (count > 0)
                std::memcpy(t.buffer + t.done, record_.data() + recordOffset_, count);
            t.done += static_cast<DWORD>(count);
            recordOffset_ += count;
            if (recordOffset_ == recordSize_ && lastFragment_) {
                inMessage_ = false;
                // Byte read mode has nothing to return for an empty message.
                if (t.done == 0 && !messageReadMode_)
                    continue;
                return Attempt{false, ERROR_SUCCESS, t.done};
            }
            if (t.done == t.size)
                return Attempt{false, messageReadMode_ ? static_cast<DWORD>(ERROR_MORE_DATA) : ERROR_SUCCESS, t.done};
        }
        // While the next fragment is missing, the bytes copied so far stay counted in t.done and
        // inMessage_ stays set, so a later attempt carries on within the same message.
        if (DWORD error = receiveRecord())
            return Attempt{error == ERROR_IO_PENDING, error == ERROR_IO_PENDING ? ERROR_SUCCESS : error, t.done};
    }
}

DWORD PipeEnd::receiveRecord()
{
    if (readBroken_)
        return ERROR_BROKEN_PIPE;
    record_.resize(kFragment);
    uint8_t header = 0;
    iovec parts[2] = {{&header, 1}, {record_.data(), record_.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t got = recvmsg(socket_.get(), &message, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return ERROR_IO_PENDING;
        return errno == ECONNRESET ? ERROR_BROKEN_PIPE : errnoToWin32(errno);
    }
    // Even an empty message carries its header byte, so zero bytes can only mean the end of the
    // connection.
    if (got == 0) {
        inMessage_ = false;
        return ERROR_BROKEN_PIPE;
    }
    if (header == kDisconnect) {
        // Stays set until retireSocket, so usableError refuses later reads and writes alike.
        peerDisconnected_ = true;
        inMessage_ = false;
        return ERROR_PIPE_NOT_CONNECTED;
    }
    // A record longer than a fragment or of no known kind is not from a pipe end: nothing
    // after it can be trusted to start a message.
    if ((message.msg_flags & MSG_TRUNC) || (header != kLastFragment && header != kMoreFragments)) {
        readBroken_ = true;
        inMessage_ = false;
        return ERROR_BROKEN_PIPE;
    }
    recordSize_ = static_cast<size_t>(got) - 1;
    recordOffset_ = 0;
    lastFragment_ = header == kLastFragment;
    inMessage_ = true;
    return ERROR_SUCCESS;
}

// One write is enough for all sleeping helpers because the descriptor stays readable; helperWoken_
// prevents repeats until the next call to help drains it.
void PipeEnd::wakeHelper()
{
    if (helpers_ == 0 || helperWoken_)
        return;
    wake(helperWakeFd_.get());
    helperWoken_ = true;
}

// A running grace is not extended by further reads, so a steady stream of them cannot put the
// worker off. If the timer cannot be set, the worker is woken at once instead.
void PipeEnd::armGrace()
{
    if (graceArmed_)
        return;
    itimerspec after{};
    after.it_value.tv_nsec = kHelperGraceNs;
    if (!graceTimer_ || timerfd_settime(graceTimer_.get(), 0, &after, nullptr) != 0) {
        wake(wakeFd_.get());
        return;
    }
    graceArmed_ = true;
}

void PipeEnd::disarmGrace()
{
    if (!graceArmed_)
        return;
    // An all-zero time disarms a timerfd.
    itimerspec never{};
    timerfd_settime(graceTimer_.get(), 0, &never, nullptr);
    graceArmed_ = false;
}

bool PipeEnd::isQueuedRead(const OVERLAPPED* overlapped) const
{
    for (const PendingTransfer& t : reads_)
        if (t.overlapped == overlapped)
            return true;
    return false;
}

// Holds the pipe end weakly, so a helper left on an event does not keep the end alive. The pointer
// locked in run keeps it alive for the length of the help call.
class PipeEnd::Helper : public WaitHelper {
public:
    explicit Helper(std::weak_ptr<PipeEnd> end) : end_(std::move(end)) {}
    bool run(int wakeFd, DWORD milliseconds) override
    {
        auto end = end_.lock();
        return end && end->help(wakeFd, milliseconds);
    }

private:
    std::weak_ptr<PipeEnd> end_;
};

void PipeEnd::offerHelper(const OVERLAPPED* overlapped, HANDLE event)
{
    auto waitable = lookup<Waitable>(event);
    if (!waitable)
        return;  // the read still completes through the worker
    // The check and the entry in helped_ are made under one lock. A read finished earlier is no
    // longer queued, and one that finishes later finds the entry when announce calls forgetHelper.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isQueuedRead(overlapped))
        return;  // finished already
    if (!helper_)
        helper_ = std::make_shared<Helper>(weak_from_this());
    setWaitHelper(waitable.get(), helper_);
    helped_[event] = std::move(waitable);
}

void PipeEnd::forgetHelper(HANDLE event)
{
    std::shared_ptr<Waitable> waitable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = helped_.find(event);
        if (it == helped_.end())
            return;
        waitable = std::move(it->second);
        helped_.erase(it);
    }
    clearWaitHelper(waitable.get(), helper_.get());
}

// Every poll on the socket made outside the lock is paired with this call, with the lock held
// again; the last thread back closes the retired sockets.
void PipeEnd::releasePoller()
{
    if (--pollers_ == 0)
        retired_.clear();
}

// The thread is created when the first request has to be queued, so an end used only for blocking
// transfers never has one.
bool PipeEnd::startWorker()
{
    return stopping_ || worker_.started() || worker_.start([this] { workerLoop(); });
}

// Runs from both lastHandleClosed and the destructor; the second join finds no handle and returns.
// The flag is set before the wake, so the woken worker sees it in its loop condition.
void PipeEnd::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wakeFd_)
        wake(wakeFd_.get());
    worker_.join();
}

// Only the front of each queue is tried, which keeps the requests of one direction in order, while
// a stalled write does not hold up reads. Errors complete a request too, so a broken pipe empties
// the whole read queue in one call.
void PipeEnd::progress(std::vector<HANDLE>& events)
{
    while (!reads_.empty()) {
        PendingTransfer& t = reads_.front();
        Attempt a = tryReceive(t);
        if (a.wouldBlock)
            break;
        // The reference t points into the queue, so the request is completed before it is popped.
        complete(t.overlapped, a.error, a.count, events);
        reads_.pop_front();
        // A thread that helps with this read may have gone to sleep on the socket just after the
        // record was taken: nothing would wake it, and GetOverlappedResult would wait for good.
        wakeHelper();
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

void PipeEnd::workerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        std::vector<HANDLE> events;
        progress(events);
        if (!events.empty()) {
            lock.unlock();
            announce(events);
            lock.lock();
            // The queues and stopping_ may have changed while the lock was released, so everything
            // is looked at afresh before sleeping.
            continue;
        }
        // Reads a waiting thread finishes itself are not watched here.
        workerWatchesReads_ = !reads_.empty() && helpers_ == 0 && socket_;
        short wanted = static_cast<short>((workerWatchesReads_ ? POLLIN : 0) | (writes_.empty() ? 0 : POLLOUT));
        pollfd fds[3] = {{wakeFd_.get(), POLLIN, 0}, {graceTimer_.get(), POLLIN, 0}, {socket_.get(), wanted, 0}};
        // With nothing wanted the socket is left out altogether: poll reports a hang-up even for
        // an empty event mask, and the loop would spin on it.
        const nfds_t count = socket_ && wanted ? 3 : 2;
        ++pollers_;
        lock.unlock();
        poll(fds, count, -1);
        // Drained before the queues are looked at again: a wake that arrives after this makes the
        // next poll return at once, so no new request is slept through.
        drain(wakeFd_.get());
        lock.lock();
        if (fds[1].revents) {
            drain(graceTimer_.get());
            // Lets armGrace start the timer again for a later read.
            graceArmed_ = false;
        }
        workerWatchesReads_ = false;
        releasePoller();
    }
}

}  // namespace winapi::pipes
