// One owned end of a Windows named pipe, synchronous or overlapped, with the flag that records
// that the peer has gone.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <windows.h>

#include "core/unique_resource.h"

namespace Con {

class Pipe {
public:
    // Takes the handle over.
    explicit Pipe(HANDLE handle);
    explicit Pipe(UniqueHandle handle);
    // A copy holds an inheritable duplicate of the handle, for a child process.
    Pipe(const Pipe& other);
    Pipe& operator=(const Pipe&) = delete;
    virtual ~Pipe();

    // With all set, moving fewer bytes than asked is an error. An end that has finished moves 0 bytes.
    virtual DWORD read(void* buffer, DWORD size, bool all);
    virtual DWORD write(const void* buffer, DWORD size, bool all);
    virtual void close(bool noDisconnect);
    // A plain end of the same family over an inheritable duplicate; the caller owns it.
    virtual std::unique_ptr<Pipe> clone() const;

    // Every byte the pipe delivers until a read returns none.
    std::string readAll();

    HANDLE handle() const { return handle_.get(); }
    bool hasHandle() const { return static_cast<bool>(handle_); }
    bool finished() const { return finished_; }

protected:
    // The arguments of CreateNamedPipeW after the name.
    struct ServerOptions {
        DWORD openMode;
        DWORD pipeMode;
        DWORD instances;
        DWORD outSize;
        DWORD inSize;
        DWORD timeout;
        LPSECURITY_ATTRIBUTES attributes;
    };
    // Both kinds of server end are made and let go of alike.
    static UniqueHandle createServerEnd(const std::wstring& name, const ServerOptions& options, const char* function,
                                        int line);
    void closeServerEnd(bool disconnect);

    void closeHandle();
    // The errors that mean the pipe has ended.
    static bool isEnd(DWORD error);

    UniqueHandle handle_;
    bool finished_ = false;
    DWORD expected_ = 0;
};

// The server end of a synchronous pipe: flushed and disconnected before it closes.
class ServerPipe : public Pipe {
public:
    explicit ServerPipe(UniqueHandle handle) : Pipe(std::move(handle)) {}
    ~ServerPipe() override;
    void close(bool noDisconnect) override;

    static UniqueHandle create(const std::wstring& name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outSize,
                               DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES attributes);
    void connect();
};

class ClientPipe : public Pipe {
public:
    explicit ClientPipe(UniqueHandle handle) : Pipe(std::move(handle)) {}

    // Opens a synchronous client end; only a busy pipe is tried again.
    static UniqueHandle create(const wchar_t* name, DWORD access, DWORD mode, int tries);
};

// The operation event and record of an overlapped end: one of each, reused by every transfer.
class Overlapped {
public:
    Overlapped();
    Overlapped(const Overlapped& other);
    Overlapped& operator=(const Overlapped&) = delete;

    void resert();

    OVERLAPPED overlapped{};
    bool idle = true;

private:
    UniqueHandle event_;  // the event that overlapped.hEvent names
};

class OverlappedPipe : public Pipe {
public:
    // Takes the handle over; it is closed when the event cannot be created.
    explicit OverlappedPipe(HANDLE handle);
    explicit OverlappedPipe(UniqueHandle handle);
    OverlappedPipe(const OverlappedPipe& other) = default;
    ~OverlappedPipe() override;

    DWORD read(void* buffer, DWORD size, bool all) override;
    DWORD write(const void* buffer, DWORD size, bool all) override;
    void close(bool noDisconnect) override;
    std::unique_ptr<Pipe> clone() const override;

    // Start a transfer: the count when it finished at once, else 0.
    DWORD beginRead(void* buffer, DWORD size, bool all);
    DWORD beginWrite(const void* buffer, DWORD size, bool all);
    // Waits for the outstanding transfer; a cancel event or time-out cancels it and gives 0.
    DWORD complete(HANDLE cancelEvent, DWORD milliseconds, bool all);
    DWORD internalComplete(bool all);
    // As read, but a transfer still outstanding after milliseconds is cancelled and fails with
    // ERROR_TIMEOUT: a peer that never answers must not hold the caller for ever.
    DWORD readWithin(void* buffer, DWORD size, bool all, DWORD milliseconds);

    bool idle() const { return ov_.idle; }

protected:
    // Cancels an outstanding transfer and waits until the system is done with its buffer.
    void cancelOutstanding();
    // Takes note of a transfer that did not finish at once; false for an error to throw.
    bool noteStartFailure(DWORD error);

    Overlapped ov_;
};

class ServerOverlappedPipe : public OverlappedPipe {
public:
    explicit ServerOverlappedPipe(UniqueHandle handle) : OverlappedPipe(std::move(handle)) {}
    ~ServerOverlappedPipe() override;
    void close(bool noDisconnect) override;

    static UniqueHandle create(const std::wstring& name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outSize,
                               DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES attributes);
    void connect();
};

class ClientOverlappedPipe : public OverlappedPipe {
public:
    explicit ClientOverlappedPipe(UniqueHandle handle) : OverlappedPipe(std::move(handle)) {}

    // Opens an overlapped client end, waiting for a server that is not there yet or busy.
    static UniqueHandle create(const wchar_t* name, DWORD access, DWORD flags, DWORD mode, int tries);
};

// A connected pair of a uniquely named pipe: the server end reads, the client end writes.
void createPipe(std::unique_ptr<Pipe>& server, std::unique_ptr<Pipe>& client, bool overlapped,
                LPSECURITY_ATTRIBUTES attributes, DWORD bufferSize);
void createPipe(std::unique_ptr<Pipe>& server, std::unique_ptr<Pipe>& client, bool inheritable, bool overlapped);

// The pause between connection attempts. Tests replace it to see the pauses without waiting;
// returns the previous one.
using ConnectPause = void (*)(DWORD milliseconds);
ConnectPause setConnectPause(ConnectPause pause);

}  // namespace Con

// The number of connection attempts: the configured count when there is one, else the caller's.
int pipeConnectTryCount(int tries);
