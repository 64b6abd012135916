// Events and mutexes. An unnamed object keeps its state in process memory under the wait lock; a
// named one keeps it in the machine's shared segment under that segment's lock, so every process
// that opens the name sees the same object.
#include "sync_internal.h"

#include <optional>

namespace winapi {

namespace {

// State, its lock and its wake-up, for an in-process or a shared object.
class SyncObject : public Object, public Waitable, public WakeSource {
public:
    SyncObject(std::unique_ptr<SharedSegment::Ref> ref, ACCESS_MASK access) : ref_(std::move(ref)), access_(access) {}

    SharedSegment* segment() const override { return ref_ ? &ref_->segment() : nullptr; }
    ObjectWake* ownWake() const override { return ref_ ? &ref_->wake() : nullptr; }
    bool canWait() const override { return (access_ & SYNCHRONIZE) != 0; }
    bool allows(ACCESS_MASK right) const { return (access_ & right) != 0; }

    // Runs a change under the lock that guards the state, then wakes the waiters that may care:
    // with wakeOne, one of those waiting for this object alone (a mutex come free serves one).
    template <typename Change>
    BOOL change(Change&& apply, bool wakeOne = false)
    {
        BOOL result;
        if (ref_) {
            SegmentLock guard(&ref_->segment());
            result = apply();
        } else {
            std::lock_guard<std::mutex> guard(waitLock());
            result = apply();
        }
        if (result) {
            if (ref_)
                ref_->segment().notify(ref_->wake(), wakeOne);
            else
                notifyWaiters();
        }
        return result;
    }

protected:
    std::unique_ptr<SharedSegment::Ref> ref_;  // null for an unnamed object

private:
    ACCESS_MASK access_;
};

class Event : public SyncObject {
public:
    Event(std::unique_ptr<SharedSegment::Ref> ref, ACCESS_MASK access)
        : SyncObject(std::move(ref), access), state_(ref_ ? &ref_->event() : &own_)
    {
    }

    EventState& state() { return *state_; }
    bool signaled() override { return state_->signaled != 0; }
    bool acquire() override
    {
        if (!state_->manualReset)
            state_->signaled = 0;
        return false;
    }

private:
    EventState own_{};
    EventState* state_;
};

class Mutex : public SyncObject {
public:
    Mutex(std::unique_ptr<SharedSegment::Ref> ref, ACCESS_MASK access)
        : SyncObject(std::move(ref), access), state_(ref_ ? &ref_->mutex() : &own_)
    {
    }

    MutexState& state() { return *state_; }

    bool signaled() override
    {
        MutexState& s = *state_;
        if (s.owner.empty() || s.owner == currentThreadIdentity())
            return true;
        // Reading /proc on every wake-up would cost each waiter a file read per release.
        if (!ownerChecksDue() || threadAlive(s.owner))
            return false;
        // The owner ended without releasing: the next thread to take it hears so.
        s.owner = ThreadIdentity{};
        s.recursion = 0;
        s.abandoned = 1;
        return true;
    }

    bool acquire() override
    {
        MutexState& s = *state_;
        if (!s.owner.empty()) {
            ++s.recursion;
            return false;
        }
        takeFresh(s);
        bool abandoned = s.abandoned != 0;
        s.abandoned = 0;
        return abandoned;
    }

    DWORD pollInterval() const override
    {
        const MutexState& s = *state_;
        return s.owner.empty() || s.owner == currentThreadIdentity() ? INFINITE : kOwnerPollMs;
    }

    static void takeFresh(MutexState& s)
    {
        s.owner = currentThreadIdentity();
        s.recursion = 1;
    }

private:
    MutexState own_{};
    MutexState* state_;
};

// The name of a named object as the shared segment keeps it; nullopt for an unnamed object.
// "Global\" and "Local\" name the same objects: the machine has one session.
bool objectName(LPCWSTR name, std::optional<std::string>& result)
{
    result.reset();
    if (!name || !*name)
        return true;
    std::wstring text = name;
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        std::wstring p = prefix;
        if (text.compare(0, p.size(), p) == 0) {
            text.erase(0, p.size());
            if (text.empty())
                return fail(ERROR_INVALID_NAME, false);
            break;
        }
    }
    // Further backslashes would name a directory of the object namespace that does not exist.
    if (text.find(L'\\') != std::wstring::npos)
        return fail(ERROR_PATH_NOT_FOUND, false);
    result = toUtf8(text);
    return true;
}

// Opens the named object in the current machine's segment; create also makes a new one.
std::unique_ptr<SharedSegment::Ref> openNamed(const std::string& name, ObjectKind kind, bool create, bool& existed)
{
    SharedSegment* segment = SharedSegment::current();
    if (!segment)
        return nullptr;
    SegmentLock guard(segment);
    return segment->open(name, kind, create, existed);
}

bool inheritable(LPSECURITY_ATTRIBUTES attributes) { return attributes && attributes->bInheritHandle; }

ACCESS_MASK mapGenericAccess(ACCESS_MASK access, const GENERIC_MAPPING& mapping)
{
    ACCESS_MASK result = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        result |= mapping.GenericRead;
    if (access & GENERIC_WRITE)
        result |= mapping.GenericWrite;
    if (access & GENERIC_EXECUTE)
        result |= mapping.GenericExecute;
    if (access & GENERIC_ALL)
        result |= mapping.GenericAll;
    return result;
}

const GENERIC_MAPPING kEventMapping = {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                       STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
const GENERIC_MAPPING kMutexMapping = {STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};

// Create-or-open shared by both kinds: init sets up the state of an object made new.
template <typename Kind, typename Init>
HANDLE createObject(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, ObjectKind kind, ACCESS_MASK access, Init&& init)
{
    std::optional<std::string> objectNameUtf8;
    if (!objectName(name, objectNameUtf8))
        return nullptr;
    bool existed = false;
    std::shared_ptr<Kind> object;
    if (objectNameUtf8) {
        SharedSegment* segment = SharedSegment::current();
        if (!segment)
            return nullptr;
        // The new slot gets its state under the lock that made it: a thread opening the name
        // meanwhile must not see (or take) an object that is then reset under it.
        SegmentLock guard(segment);
        auto ref = segment->open(*objectNameUtf8, kind, true, existed);
        if (!ref)
            return nullptr;
        object = std::make_shared<Kind>(std::move(ref), access);
        if (!existed)
            init(object->state());
    } else {
        object = std::make_shared<Kind>(nullptr, access);
        init(object->state());  // nobody else can see an unnamed object yet
    }
    HANDLE handle = insertHandle(object, inheritable(attributes));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

template <typename Kind>
HANDLE openObject(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name, ObjectKind kind,
                  const GENERIC_MAPPING& mapping)
{
    if (!name)
        return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    std::optional<std::string> objectNameUtf8;
    if (!objectName(name, objectNameUtf8))
        return nullptr;
    // An empty name names the namespace's directory, which is no event or mutex.
    if (!objectNameUtf8)
        return fail(ERROR_INVALID_HANDLE, HANDLE(nullptr));
    bool existed = false;
    auto ref = openNamed(*objectNameUtf8, kind, false, existed);
    if (!ref)
        return nullptr;
    auto object = std::make_shared<Kind>(std::move(ref), mapGenericAccess(desiredAccess, mapping));
    return insertHandle(object, inheritHandle != FALSE);
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    return createObject<Event>(lpEventAttributes, lpName, ObjectKind::Event, EVENT_ALL_ACCESS, [&](EventState& s) {
        s.manualReset = bManualReset ? 1 : 0;
        s.signaled = bInitialState ? 1 : 0;
    });
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    return openObject<Event>(dwDesiredAccess, bInheritHandle, lpName, ObjectKind::Event, kEventMapping);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    auto event = lookup<Event>(hEvent);
    if (!event)
        return FALSE;
    if (!event->allows(EVENT_MODIFY_STATE))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    return event->change([&] {
        event->state().signaled = 1;
        return TRUE;
    });
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    auto event = lookup<Event>(hEvent);
    if (!event)
        return FALSE;
    if (!event->allows(EVENT_MODIFY_STATE))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    // Resetting makes nothing signalled: no waiter needs to look again.
    event->change([&] {
        event->state().signaled = 0;
        return FALSE;
    });
    return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    return createObject<Mutex>(lpMutexAttributes, lpName, ObjectKind::Mutex, MUTEX_ALL_ACCESS, [&](MutexState& s) {
        s = MutexState{};
        if (bInitialOwner)
            Mutex::takeFresh(s);
    });
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    return openObject<Mutex>(dwDesiredAccess, bInheritHandle, lpName, ObjectKind::Mutex, kMutexMapping);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    auto mutex = lookup<Mutex>(hMutex);
    if (!mutex)
        return FALSE;
    bool owned = false;
    mutex->change(
        [&] {
            MutexState& s = mutex->state();
            owned = !s.owner.empty() && s.owner == currentThreadIdentity();
            if (!owned || --s.recursion > 0)
                return FALSE;
            s.owner = ThreadIdentity{};
            return TRUE;
        },
        true);
    return owned ? TRUE : fail(ERROR_NOT_OWNER, FALSE);
}

}  // extern "C"
