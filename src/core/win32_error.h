// Win32 error codes as exceptions, one class for each code callers tell apart.
#pragma once

#include "core/exception.h"

class vosexception : public vexception {
public:
    vosexception(DWORD code, const wchar_t* where, const TracePoint& point);
    vosexception(const vosexception&) = default;

    DWORD code;
};

#define TORVEL_WIN32_EXCEPTION(name)                                                                          \
    class name : public vosexception {                                                                        \
    public:                                                                                                   \
        name(DWORD code, const wchar_t* where, const TracePoint& point) : vosexception(code, where, point) {} \
        name(const name&) = default;                                                                          \
    };

TORVEL_WIN32_EXCEPTION(VFileNotFoundException)
TORVEL_WIN32_EXCEPTION(VPathNotFoundException)
TORVEL_WIN32_EXCEPTION(VAccessDeniedException)
TORVEL_WIN32_EXCEPTION(VInvalidHandleException)
TORVEL_WIN32_EXCEPTION(VOutOfMemoryException)
TORVEL_WIN32_EXCEPTION(VInvalidDriveException)
TORVEL_WIN32_EXCEPTION(VNotDosDiskException)
TORVEL_WIN32_EXCEPTION(VSharingViolationException)
TORVEL_WIN32_EXCEPTION(VLockViolationException)
TORVEL_WIN32_EXCEPTION(VWrongDiskException)
TORVEL_WIN32_EXCEPTION(VSharingBufferExceededException)
TORVEL_WIN32_EXCEPTION(VEOFException)
TORVEL_WIN32_EXCEPTION(VFileExistsException)
TORVEL_WIN32_EXCEPTION(VInsufficientBufferException)
TORVEL_WIN32_EXCEPTION(VInvalidNameException)
TORVEL_WIN32_EXCEPTION(VDirectoryNotEmptyException)
TORVEL_WIN32_EXCEPTION(VInvalidPathException)
TORVEL_WIN32_EXCEPTION(VAlreadyExistsException)
TORVEL_WIN32_EXCEPTION(VPipeClosedException)
TORVEL_WIN32_EXCEPTION(VInvalidDirectoryNameException)
TORVEL_WIN32_EXCEPTION(VServiceDoesNotExistException)
TORVEL_WIN32_EXCEPTION(VServiceMarkedForDeleteException)
TORVEL_WIN32_EXCEPTION(VServiceAlreadyExistsException)
TORVEL_WIN32_EXCEPTION(VNoneMappedException)
TORVEL_WIN32_EXCEPTION(VNoSuchMemberException)
TORVEL_WIN32_EXCEPTION(VTrustedRelationshipFailureException)
TORVEL_WIN32_EXCEPTION(VPasswordTooShortException)

#undef TORVEL_WIN32_EXCEPTION

// The system's text for a code, its number, and where it happened when where is not null.
std::wstring win32ErrorText(DWORD code, const wchar_t* where);
// The codes of WinHTTP (12000 to 12999), whose texts winhttp.dll holds.
bool isWinHttpError(DWORD code);

// Throws the class the code maps to.
[[noreturn]] void throwWin32Error(const wchar_t* where, DWORD code, const TracePoint& point);
[[noreturn]] inline void throwWin32Error(const std::wstring& where, DWORD code, const TracePoint& point)
{
    throwWin32Error(where.c_str(), code, point);
}

// One-line raises at a failing call; the last error is read before anything else can change it.
// The trailing arguments name the throw site as THROW_SITE does: ("Class::method", line).
#define THROW_LAST_ERROR(where, ...)                         \
    do {                                                     \
        const DWORD torvel_last_error_ = ::GetLastError();   \
        THROW_WIN32(torvel_last_error_, where, __VA_ARGS__); \
    } while (0)

// For calls that return BOOL.
#define THROW_IF_WIN32_BOOL_FALSE(call, where, ...) \
    do {                                            \
        if (!(call))                                \
            THROW_LAST_ERROR(where, __VA_ARGS__);   \
    } while (0)

// A code already in hand (saved before other calls, or chosen by the caller).
#define THROW_WIN32(code, where, ...) ::throwWin32Error((where), static_cast<DWORD>(code), THROW_SITE(__VA_ARGS__))

// For calls that return their status code (LSTATUS, RPC_STATUS, SetEntriesInAcl).
#define THROW_IF_WIN32_ERROR(call, where, ...)               \
    do {                                                     \
        const auto torvel_status_ = (call);                  \
        if (torvel_status_ != 0)                             \
            THROW_WIN32(torvel_status_, where, __VA_ARGS__); \
    } while (0)

// For creators that return null on failure; the expression is the created value.
#define THROW_LAST_ERROR_IF_NULL(call, where, ...) \
    ([&](auto torvel_value_) {                     \
        if (!torvel_value_)                        \
            THROW_LAST_ERROR(where, __VA_ARGS__);  \
        return torvel_value_;                      \
    }(call))
