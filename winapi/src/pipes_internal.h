// Named and anonymous pipes on Unix-domain sockets.
//
// A named pipe \\.\pipe\NAME is a listening socket $WINAPI_ROOT/pipes/NAME owned by the process that
// created its instances: SOCK_SEQPACKET for message-type pipes (records keep message boundaries),
// SOCK_STREAM for byte-type pipes (so that a child process may write raw bytes to an inherited end).
// An acceptor thread per name hands each arriving client to a listening instance, or answers that
// all instances are busy. Every record of a message-type pipe starts with one header byte, so that
// empty messages, messages larger than one socket record and a server's disconnect can be told apart.
// A reader takes one record at a time, as far as its buffer goes: an end never holds more than
// one fragment of a message, whatever length the peer sends. A client and the serving process
// first exchange fixed-size greetings; a client never waits for one longer than its time-out.
//
// All socket calls are non-blocking and made under the end's lock; blocking calls wait with poll()
// outside it. Overlapped requests that cannot finish at once are queued and finished by a worker
// thread of the end, which touches the caller's buffer only under the lock: once CancelIo has
// returned, no queued request reaches the buffer again. A thread that waits for the event of a
// queued read, or in GetOverlappedResult, finishes the read itself meanwhile, and the worker
// leaves the socket to it: the reply wakes one thread, not the worker and then the waiter. So
// that the worker is not woken for a read its caller is about to wait for, a read with an event
// reaches the worker only after a short grace unless a thread has taken it up by then.
//
// The acceptors and workers run on the system threads that CreateThread keeps, not on threads of
// their own: a process that opens pipes one after another would otherwise start and end a system
// thread for each, and with it take a new thread id each time.
#pragma once

#include "internal.h"
#include "unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace winapi::pipes {

// OVERLAPPED::Internal while a request is outstanding.
constexpr ULONG_PTR kPending = 0x103;
// Largest part of a message sent as one socket record.
constexpr size_t kFragment = 64 * 1024;
// How long a queued read with an event waits for a thread to take it up before the worker does.
constexpr long kHelperGraceNs = 1000 * 1000;
// How long CreateFileW waits for the serving process to answer its greeting. On Windows it does
// not wait at all; a live server answers at once, and one that does not is as good as busy.
constexpr DWORD kGreetingTimeoutMs = 500;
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

// ---- descriptors and events ----

// The event an overlapped request names, without the completion-port bit.
HANDLE eventOf(const OVERLAPPED* overlapped);
// Sets every event given; null entries are skipped.
void setEvents(const std::vector<HANDLE>& events);
// Empties an eventfd or timerfd.
void drain(int fd);
// Makes an eventfd readable.
void wake(int fd);

// ---- threads ----

// An acceptor or worker: its body runs on one of the kept system threads. Once the kernel hands a
// thread id out again, LeakSanitizer (which knows threads by id and keeps the record of every one
// it saw end) no longer scans the stack of the thread that got it, so a thread per pipe would turn
// into false leak reports once a long-running process has used up the ids.
class PipeThread {
public:
    PipeThread() = default;
    PipeThread(const PipeThread&) = delete;
    PipeThread& operator=(const PipeThread&) = delete;
    ~PipeThread() { join(); }

    // False, with the last error set, when no thread could be had.
    bool start(std::function<void()> body);
    bool started() const { return handle_ != nullptr; }
    // Returns once the body has returned; at once when called from the body itself.
    void join();

private:
    static DWORD WINAPI run(LPVOID self);

    std::function<void()> body_;
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

// ---- greetings ----

bool sendGreeting(int fd, char kind, uint32_t value);

// The time left of a caller's time-out, as poll() takes it.
class Deadline {
public:
    explicit Deadline(DWORD milliseconds)
        : forever_(milliseconds == INFINITE),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(forever_ ? 0 : milliseconds))
    {
    }
    // -1 for no limit.
    int pollTimeout() const
    {
        if (forever_)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 0x7FFFFFFF));
    }
    bool passed() const { return pollTimeout() == 0; }

private:
    bool forever_;
    std::chrono::steady_clock::time_point end_;
};

enum class Answer { Received, TimedOut, Gone, Malformed };

// Waits until the deadline for one greeting. On a message-type socket it must be one record of
// exactly a greeting's size; what the other side then says is for the caller to judge.
Answer receiveGreeting(int fd, Greeting& g, const Deadline& deadline);

// ---- names and socket addresses ----

// The part after \\.\pipe\ of a full pipe name, or false for anything else.
bool pipeNameOf(const wchar_t* fullName, std::wstring& name);
// Pipe names ignore case; a name may hold any character but the backslash, '/' included.
std::string fileNameFor(const std::wstring& name);

// A socket address for a file of the pipe directory. Paths longer than sun_path go through the
// directory's descriptor.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& fileName);
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }
    const std::string& path() const { return path_; }

private:
    sockaddr_un addr_;
    std::string path_;
    UniqueFd directoryFd_;
    bool valid_ = false;
};

// Connects to the socket of a name, whatever its type, without waiting: a listener whose
// backlog is full answers EAGAIN. Returns no descriptor with errno set on failure; messageType
// tells which type answered.
UniqueFd connectTo(const SocketAddress& address, bool& messageType);

}  // namespace winapi::pipes
