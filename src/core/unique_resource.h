#pragma once

// One move-only owner for every kind of Win32 resource: the close function is part of the type,
// so each kind is an alias rather than a hand-written class.

#include <windows.h>

#include <rpc.h>
#include <winsvc.h>
#include <winuser.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

template <typename T, auto Close, std::intptr_t... Invalid>
class UniqueResource {
public:
    UniqueResource() noexcept = default;
    explicit UniqueResource(T value) noexcept : value_(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return !isNone(value_); }

    // Hands the resource over; the owner is left holding none.
    T release() noexcept { return std::exchange(value_, none()); }

    void reset(T value = none()) noexcept
    {
        const T old = std::exchange(value_, value);
        if (!isNone(old))
            Close(old);
    }

    // For out-parameters of the creating call: closes what is held first.
    T* put() noexcept
    {
        reset();
        return &value_;
    }

private:
    static T fromInt(std::intptr_t value) noexcept
    {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(value);
        else
            return static_cast<T>(value);
    }
    // The first listed value is the one an empty owner holds; with none listed it is zero.
    static T none() noexcept
    {
        constexpr std::intptr_t values[] = {Invalid..., 0};
        return fromInt(values[0]);
    }
    static bool isNone(T value) noexcept
    {
        if constexpr (sizeof...(Invalid) == 0)
            return value == fromInt(0);
        else
            return ((value == fromInt(Invalid)) || ...);
    }

    T value_ = none();
};

namespace unique_resource_detail {

inline void freeRpcString(RPC_WSTR text) { RpcStringFreeW(&text); }

}  // namespace unique_resource_detail

// Win32 returns null from some handle creators and INVALID_HANDLE_VALUE from others: both mean none.
using UniqueHandle = UniqueResource<HANDLE, CloseHandle, -1, 0>;
using UniqueKey = UniqueResource<HKEY, RegCloseKey>;
using UniqueFind = UniqueResource<HANDLE, FindClose, -1>;
using UniqueLibrary = UniqueResource<HMODULE, FreeLibrary>;
using UniqueLocal = UniqueResource<HLOCAL, LocalFree>;
using UniqueRpcString = UniqueResource<RPC_WSTR, unique_resource_detail::freeRpcString>;
using UniqueEventSource = UniqueResource<HANDLE, DeregisterEventSource>;
using UniqueEnvironmentBlock = UniqueResource<LPWCH, FreeEnvironmentStringsW>;
using UniqueServiceHandle = UniqueResource<SC_HANDLE, CloseServiceHandle>;

// Held until scope exit: owners whose close function releases.
namespace unique_resource_detail {

// The release comes before the close, so the next waiter never finds the handle gone first.
inline void releaseAndCloseMutex(HANDLE mutex)
{
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

}  // namespace unique_resource_detail

// A mutex whose handle stays with its owner (VMutex::acquire).
using HeldMutex = UniqueResource<HANDLE, ReleaseMutex>;
// A mutex held and owned: released, then closed (ExclusiveTask).
using HeldMutexHandle = UniqueResource<HANDLE, unique_resource_detail::releaseAndCloseMutex>;
using HeldSection = UniqueResource<CRITICAL_SECTION*, LeaveCriticalSection>;

namespace unique_resource_detail {

inline void freeHeap(void* block) { std::free(block); }

}  // namespace unique_resource_detail

// Blocks of the C heap that system structures are built in (SIDs, access lists, token answers).
using UniqueHeap = UniqueResource<void*, unique_resource_detail::freeHeap>;
// SIDs that AllocateAndInitializeSid made.
using UniqueSid = UniqueResource<PSID, FreeSid>;
// A registration in the process's vectored exception handler chain.
using UniqueVectoredHandler = UniqueResource<PVOID, RemoveVectoredExceptionHandler>;

// Window stations and desktops the process opened (not the process window station itself).
using UniqueWinStation = UniqueResource<HWINSTA, CloseWindowStation>;
using UniqueDesktop = UniqueResource<HDESK, CloseDesktop>;
