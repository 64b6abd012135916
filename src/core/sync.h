// Kernel synchronisation objects and the library's waiting rules: alertable waits that resume
// only for the time left after a completion callback, a cancellable sleep, a named-mutex guard,
// a critical-section holder and the cancellation-point scope of traced operations.
#pragma once

#include <cstdint>

#include <windows.h>

#include "core/unique_resource.h"

namespace ThreadCancelation {

// Scope object held by every traced operation and wait. Nothing cancels through it yet.
class CancelationPoint {
public:
    explicit CancelationPoint(bool flag);
    virtual void check();
    virtual ~CancelationPoint();
    CancelationPoint(const CancelationPoint&) = delete;
    CancelationPoint& operator=(const CancelationPoint&) = delete;

private:
    void* owner_ = nullptr;
    int32_t state_ = 1;
    int16_t depth_ = 0;
    int8_t requested_ = 0;
    void* next_ = nullptr;
};

}  // namespace ThreadCancelation

// Holds a named mutex across processes for a short section.
class ExclusiveTask {
public:
    ExclusiveTask() = default;
    ExclusiveTask(const ExclusiveTask&) = delete;
    ExclusiveTask& operator=(const ExclusiveTask&) = delete;

    // Creates or opens the mutex and takes it. Throws when it cannot be taken within the limit,
    // so the section never runs unguarded.
    void Initialize(const wchar_t* name, DWORD milliseconds);

private:
    HeldMutexHandle mutex_;  // set only while the mutex is held
};

// Base of the kernel objects; owns its handle alone.
class VSyncObject {
public:
    virtual ~VSyncObject() = default;
    VSyncObject(const VSyncObject&) = delete;
    VSyncObject& operator=(const VSyncObject&) = delete;

    // Alertable waits; after a completion callback they wait again only for the time left.
    virtual DWORD waitForSingleObject(DWORD milliseconds);
    static DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds);
    // Returns WAIT_FAILED instead of throwing: its callers judge the result.
    static DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

    // True when the object is now held (an abandoned mutex counts as held).
    bool lock(DWORD milliseconds);
    virtual BOOL unlock() = 0;

    HANDLE handle() const { return handle_.get(); }

protected:
    VSyncObject() = default;
    UniqueHandle handle_;
};

class VEvent : public VSyncObject {
public:
    VEvent(bool manualReset, bool initialState, const wchar_t* name);
    // Resets the event.
    BOOL unlock() override;
};

class VMutex : public VSyncObject {
public:
    VMutex(bool initialOwner, const wchar_t* name);
    // Releases the mutex.
    BOOL unlock() override;
    // Waits for the mutex and holds it until the result goes; holds nothing when the wait timed out.
    HeldMutex acquire(DWORD milliseconds = INFINITE);
};

// Enters a critical section and holds it until the result goes.
HeldSection enterCriticalSection(CRITICAL_SECTION& section);

// Sleeps for the time given, running completion callbacks meanwhile without overrunning it.
void cancelableSleep(DWORD milliseconds);

class VHandle {
public:
    // A new handle to the same object with the same access; an empty owner for none.
    static UniqueHandle duplicate(HANDLE handle);
};

// Owner of one CRITICAL_SECTION, initialised with it and deleted with it.
class VCriticalSection {
public:
    VCriticalSection();
    ~VCriticalSection();
    VCriticalSection(const VCriticalSection&) = delete;
    VCriticalSection& operator=(const VCriticalSection&) = delete;

    // Holds it until the result goes.
    HeldSection acquire();
    void lock();
    bool try_lock();
    void unlock();

private:
    CRITICAL_SECTION section_;
};
