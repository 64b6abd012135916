/*
 * Wraps events, mutexes, critical sections, handle duplication and sleeping. The VSyncObject waits
 * and cancelableSleep are alertable: a completion callback may run during them, after which they
 * go on for the time left until a deadline fixed at the start. VEvent and VMutex create their
 * object with a descriptor that grants everyone full access. ExclusiveTask instead takes a mutex
 * with default security and a plain wait, and keeps it only once it is owned. The acquire calls
 * return holder objects in place of a bare lock.
 */
#include "core/sync.h"

#include <string>

#include "core/exception.h"
#include "core/format.h"
#include "core/security_descriptor.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

// Time to hand to the next wait: INFINITE stays so, otherwise what is left until the deadline
// (on the monotonic tick clock, so clock changes neither shorten nor stretch a wait).
DWORD timeLeft(DWORD milliseconds, ULONGLONG deadline)
{
    // INFINITE is 0xFFFFFFFF and would otherwise count down as a finite wait of about 49.7 days.
    if (milliseconds == INFINITE)
        return INFINITE;
    const ULONGLONG now = GetTickCount64();
    // The comparison comes first because the unsigned difference would wrap once the deadline has
    // passed. A wait of 1000 begun at tick 5000 and interrupted at 5300 goes on for 700.
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Waits alertably; a completion callback ends the system's wait, which then resumes for the time left.
template <typename WaitCall>
DWORD alertableWait(DWORD milliseconds, WaitCall&& wait)
{
    ThreadCancelation::CancelationPoint point(false);
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    DWORD result;
    do {
        // Even with no time left the call is made again with 0, so an object signalled during the
        // callback is still noticed.
        result = wait(timeLeft(milliseconds, deadline));
    } while (result == WAIT_IO_COMPLETION);
    return result;
}

// Named objects are opened by processes of other accounts too.
SecurityEntryList everyoneFullAccess() { return SecurityEntryList(VSID::everyone(), GENERIC_ALL, true); }

// Building a wstring from a null pointer is undefined, and an unnamed mutex has a null name.
std::wstring text(const wchar_t* name) { return name ? name : L""; }

}  // namespace

namespace ThreadCancelation {

CancelationPoint::CancelationPoint(bool) {}

void CancelationPoint::check() {}

CancelationPoint::~CancelationPoint() = default;

}  // namespace ThreadCancelation

void ExclusiveTask::Initialize(const wchar_t* name, DWORD milliseconds)
{
    // Created without initial ownership, since that request is ignored when the named mutex
    // already exists; the wait below takes ownership in both cases.
    UniqueHandle mutex(THROW_LAST_ERROR_IF_NULL(CreateMutexW(nullptr, FALSE, name), L"create mutex " + text(name),
                                                "ExclusiveTask::Initialize", 182));
    const DWORD result = WaitForSingleObject(mutex.get(), milliseconds);
    // WAIT_ABANDONED also grants ownership: the previous owner's thread ended without releasing
    // the mutex.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        // A mutex held from an earlier call is let go of once the new one is held.
        mutex_.reset(mutex.release());
        return;
    }
    // A time-out is a failure too: the section must not run as if it held the mutex.
    const DWORD error = result == WAIT_TIMEOUT ? static_cast<DWORD>(WAIT_TIMEOUT) : GetLastError();
    mutex.reset();
    THROW_WIN32(error, L"WaitForSingleObject failed for mutex " + text(name), "ExclusiveTask::Initialize", 188);
}

DWORD VSyncObject::waitForSingleObject(DWORD milliseconds) { return waitForSingleObject(handle_.get(), milliseconds); }

DWORD VSyncObject::waitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    const DWORD result =
        alertableWait(milliseconds, [handle](DWORD left) { return WaitForSingleObjectEx(handle, left, TRUE); });
    if (result == WAIT_FAILED)
        THROW_LAST_ERROR(L"Wait for single object", "VSyncObject::waitForSingleObject", 112);
    return result;
}

// Unlike the single-object wait, this one does not throw: WAIT_FAILED goes back to the caller, who
// has to check for it.
DWORD VSyncObject::waitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    return alertableWait(milliseconds, [&](DWORD left) {
        return WaitForMultipleObjectsEx(count, handles, waitAll ? TRUE : FALSE, left, TRUE);
    });
}

bool VSyncObject::lock(DWORD milliseconds)
{
    const DWORD result = waitForSingleObject(milliseconds);
    switch (result) {
    case WAIT_OBJECT_0:
    // The caller owns an abandoned mutex like any other, but the data it guards may have been left
    // half changed.
    case WAIT_ABANDONED: return true;
    case WAIT_IO_COMPLETION:
    case WAIT_TIMEOUT: return false;
    default: THROW_LAST_ERROR(L"Lock object", "VSyncObject::lock", 128);
    }
}

VEvent::VEvent(bool manualReset, bool initialState, const wchar_t* name)
{
    DWORD error = ERROR_SUCCESS;
    {
        SecurityDescriptor security(everyoneFullAccess(), false);
        handle_.reset(
            CreateEventW(security.attributes(), manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name));
        // Saved inside the block, because freeing the descriptor at its end may change the last
        // error. If the name already exists, CreateEventW opens that event and ignores the reset
        // mode, the initial state and the descriptor.
        if (!handle_)
            error = GetLastError();
    }
    if (handle_)
        return;
    if (name && *name)
        THROW_WIN32(error, formatString(L"Create event with name '%s'", name), "VEvent::VEvent", 248);
    THROW_WIN32(error, L"Create event", "VEvent::VEvent", 251);
}

// For an event, unlocking means resetting it to nonsignalled, so later waits block until it is set
// again.
BOOL VEvent::unlock()
{
    THROW_IF_WIN32_BOOL_FALSE(ResetEvent(handle_.get()), L"ResetEvent", "VEvent::unlock", 267);
    return TRUE;
}

VMutex::VMutex(bool initialOwner, const wchar_t* name)
{
    DWORD error = ERROR_SUCCESS;
    {
        SecurityDescriptor security(everyoneFullAccess(), false);
        handle_.reset(CreateMutexW(security.attributes(), initialOwner ? TRUE : FALSE, name));
        if (!handle_)
            error = GetLastError();
    }
    if (handle_)
        return;
    if (name && *name)
        THROW_WIN32(error, formatString(L"Create mutex with name '%s'", name), "VMutex::VMutex", 194);
    THROW_WIN32(error, L"Create mutex", "VMutex::VMutex", 197);
}

// Only the owning thread can release the mutex; from another thread the call fails and throws.
// Ownership is recursive, so each successful lock needs its own unlock.
BOOL VMutex::unlock()
{
    THROW_IF_WIN32_BOOL_FALSE(ReleaseMutex(handle_.get()), L"ReleaseMutex", "VMutex::unlock", 234);
    return TRUE;
}

// A time-out gives an empty holder, which the caller must test for before touching what the mutex
// guards; a failed wait throws.
HeldMutex VMutex::acquire(DWORD milliseconds) { return lock(milliseconds) ? HeldMutex(handle()) : HeldMutex(); }

HeldSection enterCriticalSection(CRITICAL_SECTION& section)
{
    EnterCriticalSection(&section);
    return HeldSection(&section);
}

void cancelableSleep(DWORD milliseconds)
{
    ThreadCancelation::CancelationPoint point(false);
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    DWORD left = milliseconds;
    // SleepEx returns 0 when the full time has passed, which ends the loop; after a callback only
    // the remainder is slept.
    while (SleepEx(left, TRUE) == WAIT_IO_COMPLETION) {
        left = timeLeft(milliseconds, deadline);
        if (left == 0)
            return;
    }
}

UniqueHandle VHandle::duplicate(HANDLE handle)
{
    UniqueHandle copy;
    // INVALID_HANDLE_VALUE has the same value as the current-process pudo-handle, so duplicating
    // it would yield a real handle to this process.
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return copy;
    // DUPLICATE_SAME_ACCESS makes the access argument of 0 irrelevant. The copy is not
    // inheritable, and the source handle stays open with its owner.
    THROW_IF_WIN32_BOOL_FALSE(
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS),
        L"Unable to duplicate handle", "VHandle::duplicate", 16);
    return copy;
}

VCriticalSection::VCriticalSection() { InitializeCriticalSection(&section_); }

VCriticalSection::~VCriticalSection() { DeleteCriticalSection(&section_); }

HeldSection VCriticalSection::acquire() { return enterCriticalSection(section_); }

void VCriticalSection::lock() { EnterCriticalSection(&section_); }

// Succeeds as well when the calling thread already owns the section; every success needs a
// matching unlock.
bool VCriticalSection::try_lock() { return TryEnterCriticalSection(&section_) != FALSE; }

void VCriticalSection::unlock() { LeaveCriticalSection(&section_); }
