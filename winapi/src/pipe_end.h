// One end of a pipe: the socket, its overlapped requests and the worker that finishes them.
#pragma once

#include "pipes_internal.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace winapi::pipes {

// A read or write in progress, blocking or queued.
struct PendingTransfer {
    OVERLAPPED* overlapped;
    char* buffer;
    DWORD size;
    DWORD done = 0;        // bytes moved so far
    bool sentAny = false;  // an empty message still needs its one record
};

// The outcome of one non-blocking attempt.
struct Attempt {
    bool wouldBlock = false;
    DWORD error = ERROR_SUCCESS;
    DWORD count = 0;
};

// A pipe end as its handle sees it: a client end, an anonymous pipe's end, or a server instance.
class PipeEnd : public Stream, public Waitable, public std::enable_shared_from_this<PipeEnd> {
public:
    PipeEnd(UniqueFd socket, bool messageType, bool canRead, bool canWrite, bool overlapped, bool messageReadMode);

    ~PipeEnd() override { stopWorker(); }

    // Sleeps at most the given time until the socket can be read or wakeFd is signalled, then
    // moves the queued reads on; the worker does not watch the socket for reads meanwhile.
    // False when no read is queued.
    bool help(int wakeFd, DWORD milliseconds);

    BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;

    BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;

    BOOL overlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override;

    BOOL cancelIo() override;

    // Returns once the peer has read everything written, or has gone.
    BOOL flush() override;

    void lastHandleClosed() override;

    // Like a file, the handle itself is signalled when an I/O request finishes.
    bool signaled() override { return ioSignaled_; }

    // A child process is given the socket itself as its standard handle.
    int childDescriptor() override;

    // Who serves the pipe: the process the socket is connected to, or this one for a server instance.
    virtual BOOL serverCredentials(ucred& credentials);

    BOOL setReadMode(bool message);

protected:
    // Why a server instance without a client cannot transfer; 0 when the socket can be used.
    virtual DWORD notConnectedError() const { return socket_ ? ERROR_SUCCESS : ERROR_PIPE_NOT_CONNECTED; }

    // Completes every outstanding transfer with the given error. Caller holds the lock.
    virtual void abortAll(DWORD error, std::vector<HANDLE>& events);

    // Signals what the finished requests name, wakes GetOverlappedResult and signals the handle.
    void announce(const std::vector<HANDLE>& events);

    void unsignal();

    void complete(OVERLAPPED* overlapped, DWORD error, DWORD count, std::vector<HANDLE>& events);

    // Gives up the socket (a server disconnecting): shut down now, closed once nobody polls it.
    void retireSocket();

    // Sends the record that tells a message-mode client that the server disconnected it.
    void sendDisconnect();

    std::mutex mutex_;
    std::condition_variable changed_;
    UniqueFd socket_;
    bool closed_ = false;
    bool sharedWithChild_ = false;
    const bool messageType_;
    bool canRead_;
    bool canWrite_;
    const bool overlapped_;

private:
    BOOL transfer(bool writing, char* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);

    Attempt runBlocking(bool writing, PendingTransfer& t);

    BOOL startOverlapped(bool writing, char* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);

    DWORD usableError(bool writing) const;

    static DWORD socketError(int err);

    // One non-blocking step of a write; progress is kept in t. Caller holds the lock.
    Attempt trySend(PendingTransfer& t);

    // One non-blocking step of a read; progress is kept in t. Caller holds the lock. Of a
    // message, this end holds at most the one socket record being read: the rest waits in the
    // socket until a reader asks for it, so a peer's endless message costs no memory here.
    Attempt tryReceive(PendingTransfer& t);

    // Takes the next record of a message-type pipe into record_: ERROR_SUCCESS, ERROR_IO_PENDING
    // while none has arrived, or why the pipe cannot be read on. Caller holds the lock.
    DWORD receiveRecord();

    // Wakes the threads in help(). Caller holds the lock.
    void wakeHelper();

    // Starts the grace after which the worker takes up queued reads. Caller holds the lock.
    void armGrace();

    // Caller holds the lock.
    void disarmGrace();

    // Whether the request is a read still queued. Caller holds the lock.
    bool isQueuedRead(const OVERLAPPED* overlapped) const;

    // Lets a thread that waits for the event of the queued read finish it.
    void offerHelper(const OVERLAPPED* overlapped, HANDLE event);

    void forgetHelper(HANDLE event);

    // Runs help() for a thread that waits for the event of a queued read.
    class Helper;

    void releasePoller();

    // False, with the last error set, when no thread could be had. Caller holds the lock.
    bool startWorker();

    void stopWorker();

    // Moves queued requests on as far as the socket allows. Caller holds the lock.
    void progress(std::vector<HANDLE>& events);

    void workerLoop();

    bool messageReadMode_;
    bool peerDisconnected_ = false;
    // The record of a message being read: no more than one fragment.
    std::vector<char> record_;
    size_t recordSize_ = 0;
    size_t recordOffset_ = 0;
    bool lastFragment_ = false;
    bool inMessage_ = false;
    bool readBroken_ = false;
    std::deque<PendingTransfer> reads_;
    std::deque<PendingTransfer> writes_;
    int pollers_ = 0;
    std::vector<UniqueFd> retired_;  // shut down, closed once no thread polls them
    UniqueFd wakeFd_;
    UniqueFd helperWakeFd_;
    UniqueFd graceTimer_;
    bool graceArmed_ = false;
    int helpers_ = 0;                  // threads finishing reads in help()
    bool helperWoken_ = false;         // helperWakeFd_ written to since a helper last looked
    bool workerWatchesReads_ = false;  // the worker sleeps in poll() on the socket for reads
    std::shared_ptr<Helper> helper_;
    std::map<HANDLE, std::shared_ptr<Waitable>> helped_;  // events of queued reads offered to waiters
    bool stopping_ = false;
    PipeThread worker_;
    bool ioSignaled_ = true;  // guarded by waitLock()
};

}  // namespace winapi::pipes
