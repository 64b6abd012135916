/*
 * Turns a Win32 error code into an exception whose type tells callers what failed. throwWin32Error
 * looks the code up in a table of raising functions and falls back to plain vosexception. Either
 * way the vosexception constructor builds the message through win32ErrorText and keeps the number
 * in its code field.
 */
#include "core/win32_error.h"

#include <lmerr.h>

#include "core/format.h"
#include "core/unique_resource.h"

namespace {

// A table row cannot hold a type, so each class gets its own instance of this function, and the
// row holds its address.
template <typename T>
[[noreturn]] void raise(DWORD code, const wchar_t* where, const TracePoint& point)
{
    throw T(code, where, point);
}

using Raiser = void (*)(DWORD, const wchar_t*, const TracePoint&);

struct ClassForCode {
    DWORD code;
    Raiser raise;
};

// Searched from the top, first match wins. A new row needs a class that derives from vosexception
// and takes the same three arguments, so that handlers for vosexception still catch it.
const ClassForCode kClasses[] = {
    {ERROR_FILE_NOT_FOUND, raise<VFileNotFoundException>},
    {ERROR_PATH_NOT_FOUND, raise<VPathNotFoundException>},
    {ERROR_ACCESS_DENIED, raise<VAccessDeniedException>},
    {ERROR_INVALID_HANDLE, raise<VInvalidHandleException>},
    {ERROR_OUTOFMEMORY, raise<VOutOfMemoryException>},
    {ERROR_INVALID_DRIVE, raise<VInvalidDriveException>},
    {ERROR_NOT_DOS_DISK, raise<VNotDosDiskException>},
    {ERROR_SHARING_VIOLATION, raise<VSharingViolationException>},
    {ERROR_LOCK_VIOLATION, raise<VLockViolationException>},
    {ERROR_WRONG_DISK, raise<VWrongDiskException>},
    {ERROR_SHARING_BUFFER_EXCEEDED, raise<VSharingBufferExceededException>},
    {ERROR_HANDLE_EOF, raise<VEOFException>},
    {ERROR_FILE_EXISTS, raise<VFileExistsException>},
    {ERROR_INSUFFICIENT_BUFFER, raise<VInsufficientBufferException>},
    {ERROR_INVALID_NAME, raise<VInvalidNameException>},
    {ERROR_DIR_NOT_EMPTY, raise<VDirectoryNotEmptyException>},
    {ERROR_BAD_PATHNAME, raise<VInvalidPathException>},
    {ERROR_ALREADY_EXISTS, raise<VAlreadyExistsException>},
    {ERROR_NO_DATA, raise<VPipeClosedException>},
    {ERROR_DIRECTORY, raise<VInvalidDirectoryNameException>},
    {ERROR_SERVICE_DOES_NOT_EXIST, raise<VServiceDoesNotExistException>},
    {ERROR_SERVICE_MARKED_FOR_DELETE, raise<VServiceMarkedForDeleteException>},
    {ERROR_SERVICE_EXISTS, raise<VServiceAlreadyExistsException>},
    {ERROR_NONE_MAPPED, raise<VNoneMappedException>},
    {ERROR_NO_SUCH_MEMBER, raise<VNoSuchMemberException>},
    {ERROR_TRUSTED_RELATIONSHIP_FAILURE, raise<VTrustedRelationshipFailureException>},
    {NERR_PasswordTooShort, raise<VPasswordTooShortException>},
};

}  // namespace

// The base is built before the member, so the code passed to win32ErrorText is the parameter.
vosexception::vosexception(DWORD code, const wchar_t* where, const TracePoint& point)
    : vexception(win32ErrorText(code, where), point), code(code)
{
}

bool isWinHttpError(DWORD code) { return code >= 12000 && code <= 12999; }

std::wstring win32ErrorText(DWORD code, const wchar_t* where)
{
    // Code 5 with where "Open file" gives " (Error code 5) at Open file", put after the system's
    // "Access is denied."
    std::wstring suffix = formatString(L" (Error code %lu)", code);
    if (where)
        suffix += std::wstring(L" at ") + where;

    // WinHTTP's codes have their texts in winhttp.dll's own message table, which is searched first.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = nullptr;
    if (isWinHttpError(code)) {
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
        // Takes no reference on the library. If it is not loaded the handle is null, and the
        // search still goes on to the system's table.
        module = GetModuleHandleW(L"winhttp.dll");
    }
    LPWSTR buffer = nullptr;
    DWORD length = FormatMessageW(flags, module, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || !buffer)
        return L"Unknown error" + suffix;
    // Takes over the system's allocation before the string copy, which may throw.
    const UniqueLocal owned(buffer);
    std::wstring message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
        message.pop_back();
    return message + suffix;
}

// Each function in the table throws, so a match never returns to the loop. Code 0 throws as well:
// callers must test for success first.
void throwWin32Error(const wchar_t* where, DWORD code, const TracePoint& point)
{
    for (const ClassForCode& entry : kClasses)
        if (entry.code == code)
            entry.raise(code, where, point);
    throw vosexception(code, where, point);
}
