// Shared machinery of the Win32 substitute: the handle table, errno mapping,
// text helpers and the machine root with its drive mapping.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace winapi {

// ---- errors ----
// The Win32 code for an errno value, as the closest Windows call would report it.
DWORD errnoToWin32(int err);
// Sets the last error from errno and returns FALSE, for one-line failure paths.
BOOL failWithErrno();
// Sets the last error and returns the given failure value.
template <typename T>
T fail(DWORD code, T value)
{
    SetLastError(code);
    return value;
}

// ---- kernel objects ----
// Every kernel object the substitute hands out as a HANDLE derives from this.
class Object;
HANDLE insertHandle(std::shared_ptr<Object> object, bool inheritable);
bool removeHandle(HANDLE handle);

class Object {
public:
    virtual ~Object() = default;
    // Called when the last handle to the object goes (not when one of several closes).
    virtual void lastHandleClosed() {}

private:
    friend HANDLE insertHandle(std::shared_ptr<Object>, bool);
    friend bool removeHandle(HANDLE);
    int handleCount_ = 0;  // guarded by the handle table's lock
};

// Objects that ReadFile and WriteFile work on (files, pipes, consoles). Each kind keeps its own
// semantics for overlapped requests; the last error is set on failure.
class Stream : public Object {
public:
    virtual BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) = 0;
    virtual BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) = 0;
    virtual BOOL overlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
    virtual BOOL cancelIo();
    virtual BOOL flush();
    // The Linux descriptor behind the stream, for a child process to get as a standard handle;
    // -1 for none. The stream is shared with the child from then on: closing its last handle here
    // must not end it for the child.
    virtual int childDescriptor() { return -1; }
};

// CreateFileW hands \\.\pipe\NAME to the pipe layer and everything else to the file layer.
HANDLE openPipeClient(const std::wstring& name, DWORD desiredAccess, DWORD flagsAndAttributes,
                      LPSECURITY_ATTRIBUTES securityAttributes);
HANDLE openFile(const std::wstring& path, DWORD desiredAccess, DWORD shareMode,
                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes);

// Inserts an object and returns its new handle (a multiple of 4, never reused).
HANDLE insertHandle(std::shared_ptr<Object> object, bool inheritable = false);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<Object> lookupHandle(HANDLE handle);
// Typed lookup; a handle of another kind is ERROR_INVALID_HANDLE too.
template <typename T>
std::shared_ptr<T> lookup(HANDLE handle)
{
    auto object = std::dynamic_pointer_cast<T>(lookupHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}
// Removes a handle; false when it was not open.
bool removeHandle(HANDLE handle);
bool handleInheritable(HANDLE handle);
void setHandleInheritable(HANDLE handle, bool inheritable);

// Pseudo handles of the current process and thread.
inline HANDLE currentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE currentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

// ---- waits ----
// The machine-wide segment that holds named events and mutexes (defined by the sync sources).
class SharedSegment;

// What a kernel object a thread can wait for adds to Object; such a kind derives from both
// (a pipe, for one, from Stream and Waitable), and the wait functions find it by a cross cast.
// They ask signaled() and acquire() with waitLock() held, and also the lock of segment() when
// the object lives in a shared segment. A kind that changes its state (a process ending, an I/O
// finishing) does so under waitLock() and then calls notifyWaiters().
class Waitable {
public:
    virtual ~Waitable() = default;
    // True when a wait by the calling thread would be satisfied now.
    virtual bool signaled() = 0;
    // Takes the object for the calling thread after signaled() said so (resets an auto-reset
    // event, takes a mutex); true when that took over an abandoned mutex.
    virtual bool acquire() { return false; }
    // The segment whose lock guards the state, or null for in-process state.
    virtual SharedSegment* segment() const { return nullptr; }
    // False for a handle opened without SYNCHRONIZE access.
    virtual bool canWait() const { return true; }
    // Longest sleep before signaled() must be asked again without a notification, for states
    // that change unannounced (a thread of another process dying); INFINITE when not needed.
    virtual DWORD pollInterval() const { return INFINITE; }
    // The thread a thread handle stands for, for QueueUserAPC; 0 for other kinds.
    virtual DWORD threadId() const { return 0; }
};

// Guards the in-process state of every waitable.
std::mutex& waitLock();
// Wakes every waiting thread of this process to look at its objects again.
void notifyWaiters();
// Queues a routine to run on that thread of this process the next time it waits alertably.
void queueApc(DWORD threadId, std::function<void()> routine);

// I/O that will signal an object (a pipe's pending read and its event) may let a thread that
// waits for that object (among in-process objects only) carry the I/O on itself rather than
// sleep until another thread does it and wakes it. run() sleeps at most the given time in poll() on the I/O and on
// wakeFd, which every notifyWaiters() of the process makes readable, then moves the I/O on;
// false when it has no I/O left to carry, and the thread sleeps as usual.
class WaitHelper {
public:
    virtual ~WaitHelper() = default;
    virtual bool run(int wakeFd, DWORD milliseconds) = 0;
};
void setWaitHelper(const Waitable* object, std::weak_ptr<WaitHelper> helper);
void clearWaitHelper(const Waitable* object, const WaitHelper* helper);

// ---- text ----
std::string toUtf8(const std::wstring& text);
std::string toUtf8(const wchar_t* text);
std::wstring fromUtf8(const std::string& text);
// Length of a wide C string, or of an explicit count (-1 means up to the terminator).
std::wstring wideArg(const wchar_t* text, int count = -1);
// Case folding as the system's fixed upper-case table does it.
wchar_t upcase(wchar_t c);
bool iequals(const std::wstring& a, const std::wstring& b);
std::wstring upper(std::wstring text);

// ---- machine root and paths ----
// $WINAPI_ROOT, or the installed default.
std::string machineRoot();
// A Windows path (drive letter, \\?\ prefix, backslashes) as a Linux path.
// Relative paths are resolved against the process's current directory.
std::string toLinuxPath(const std::wstring& windowsPath);
// A Linux path as the Windows path the system would show for it.
std::wstring toWindowsPath(const std::string& linuxPath);

}  // namespace winapi
