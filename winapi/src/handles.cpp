/*
 * Maps handle values to shared objects through one table for the whole process, guarded by a
 * single mutex. Several handles may lead to the same object; its handle count changes only under
 * that mutex, and the object is told when the last one goes. The exported calls at the end build
 * on the insert, lookup and remove functions, which take the lock themselves and so must not be
 * called with it held.
 */
#include "internal.h"
#include "processes.h"

#include <map>
#include <mutex>

namespace winapi {

namespace {

// The inherit flag belongs to the handle and not to the object, so duplicates of one object can
// differ in it.
struct Entry {
    std::shared_ptr<Object> object;
    bool inheritable = false;
};

struct Table {
    std::mutex lock;
    std::map<ULONG_PTR, Entry> entries;
    // Values run 0x100, 0x104 and so on, and closing one does not free it for reuse, so a stale
    // handle fails its lookup instead of reaching a newer object.
    ULONG_PTR next = 0x100;
};

Table& table()
{
    // Leaked on purpose: handles may still be closed from static destructors.
    static Table* instance = new Table;
    return *instance;
}

}  // namespace

HANDLE insertHandle(std::shared_ptr<Object> object, bool inheritable)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    ULONG_PTR value = t.next;
    t.next += 4;
    // Must come before the next line, which moves the pointer away and leaves it empty.
    ++object->handleCount_;
    t.entries[value] = Entry{std::move(object), inheritable};
    return reinterpret_cast<HANDLE>(value);
}

// The shared pointer keeps the object alive for the caller even if another thread closes the
// handle right after the lock is released.
std::shared_ptr<Object> lookupHandle(HANDLE handle)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.entries.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.object;
}

bool removeHandle(HANDLE handle)
{
    std::shared_ptr<Object> object;
    bool last = false;
    {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it == t.entries.end())
            return false;
        // Moved out of the entry so that lastHandleClosed and a possible destructor run after the
        // lock is released; the mutex is not recursive, and either of them using the table would
        // deadlock.
        object = std::move(it->second.object);
        t.entries.erase(it);
        last = --object->handleCount_ == 0;
    }
    if (last)
        object->lastHandleClosed();
    return true;
}

// An unknown handle gives false without setting an error, so callers that must report it look the
// handle up first.
bool handleInheritable(HANDLE handle)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    return it != t.entries.end() && it->second.inheritable;
}

void setHandleInheritable(HANDLE handle, bool inheritable)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it != t.entries.end())
        it->second.inheritable = inheritable;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // Pseudo handles have no table entry; closing one succeeds and does nothing.
    if (hObject == currentProcessPseudoHandle() || hObject == currentThreadPseudoHandle())
        return TRUE;
    if (!removeHandle(hObject))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD /*dwDesiredAccess*/, BOOL bInheritHandle, DWORD dwOptions)
{
    // Into this process only; from another one, its descriptor is reopened through /proc.
    if (hTargetProcessHandle != currentProcessPseudoHandle())
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    if (hSourceProcessHandle != currentProcessPseudoHandle())
        return duplicateForeignHandle(hSourceProcessHandle, hSourceHandle, lpTargetHandle);
    auto object = lookupHandle(hSourceHandle);
    if (!object)
        return FALSE;
    // The new handle is inserted before the source is closed, so the count goes from 1 to 2 and
    // back. The other order would reach 0 and fire lastHandleClosed on an object still in use.
    if (lpTargetHandle)
        *lpTargetHandle = insertHandle(object, bInheritHandle != FALSE);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        removeHandle(hSourceHandle);
    return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags)
{
    if (!lookupHandle(hObject))
        return FALSE;
    // The mask selects the flag and dwFlags gives its value, so a set mask with zero flags clears
    // inheritance.
    if (dwMask & HANDLE_FLAG_INHERIT)
        setHandleInheritable(hObject, (dwFlags & HANDLE_FLAG_INHERIT) != 0);
    return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags)
{
    if (!lookupHandle(hObject))
        return FALSE;
    if (lpdwFlags)
        *lpdwFlags = handleInheritable(hObject) ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}

}  // extern "C"
