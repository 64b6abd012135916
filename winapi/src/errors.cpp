/*
 * Keeps the calling thread's last error, translates errno values into Win32 codes and turns codes
 * into English text. A failed system call goes through failWithErrno, which maps errno and stores
 * the result where GetLastError reads it. FormatMessageW takes a code from its caller, not from
 * that stored value, and looks it up in the WinHTTP table, the system table or both, as the flags
 * ask. It also depends on LocalAlloc, defined here over the C heap, when the caller wants the
 * buffer allocated, and that buffer goes back through LocalFree.
 */
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace winapi {

namespace {
// One value per thread, so a failure on one thread cannot overwrite the code another is about to
// read.
thread_local DWORD lastError = ERROR_SUCCESS;

// English system texts for the codes this system meets, each ending in CR LF as the platform's do.
// Codes that are HRESULTs of the Win32 facility take the text of their Win32 code.
const std::map<DWORD, const wchar_t*>& messageTable()
{
    // The map is allocated once and deliberately not destroyed, so messages can still be looked up
    // while static destructors run at exit. The entries hold no final line end; FormatMessageW
    // appends it.
    static const std::map<DWORD, const wchar_t*>& table = *new std::map<DWORD, const wchar_t*>{
        {0, L"The operation completed successfully."},
        {1, L"Incorrect function."},
        {2, L"The system cannot find the file specified."},
        {3, L"The system cannot find the path specified."},
        {4, L"The system cannot open the file."},
        {5, L"Access is denied."},
        {6, L"The handle is invalid."},
        {8, L"Not enough memory resources are available to process this command."},
        {13, L"The data is invalid."},
        {14, L"Not enough memory resources are available to complete this operation."},
        {15, L"The system cannot find the drive specified."},
        {17, L"The system cannot move the file to a different disk drive."},
        {18, L"There are no more files."},
        {19, L"The media is write protected."},
        {21, L"The device is not ready."},
        {25, L"The drive cannot locate a specific area or track on the disk."},
        {26, L"The specified disk or diskette cannot be accessed."},
        {29, L"The system cannot write to the specified device."},
        {30, L"The system cannot read from the specified device."},
        {31, L"A device attached to the system is not functioning."},
        {32, L"The process cannot access the file because it is being used by another process."},
        {33, L"The process cannot access the file because another process has locked a portion of the file."},
        {34, L"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1."},
        {36, L"Too many files opened for sharing."},
        {38, L"Reached the end of the file."},
        {39, L"The disk is full."},
        {50, L"The request is not supported."},
        {53, L"The network path was not found."},
        {80, L"The file exists."},
        {82, L"The directory or file cannot be created."},
        {87, L"The parameter is incorrect."},
        {109, L"The pipe has been ended."},
        {110, L"The system cannot open the device or file specified."},
        {111, L"The file name is too long."},
        {112, L"There is not enough space on the disk."},
        {120, L"This function is not supported on this system."},
        {121, L"The semaphore timeout period has expired."},
        {122, L"The data area passed to a system call is too small."},
        {123, L"The filename, directory name, or volume label syntax is incorrect."},
        {126, L"The specified module could not be found."},
        {127, L"The specified procedure could not be found."},
        {131, L"An attempt was made to move the file pointer before the beginning of the file."},
        {145, L"The directory is not empty."},
        {161, L"The specified path is invalid."},
        {170, L"The requested resource is in use."},
        {183, L"Cannot create a file when that file already exists."},
        {193, L"%1 is not a valid Win32 application."},
        {203, L"The system could not find the environment option that was entered."},
        {206, L"The filename or extension is too long."},
        {230, L"The pipe state is invalid."},
        {231, L"All pipe instances are busy."},
        {232, L"The pipe is being closed."},
        {233, L"No process is on the other end of the pipe."},
        {234, L"More data is available."},
        {258, L"The wait operation timed out."},
        {259, L"No more data is available."},
        {267, L"The directory name is invalid."},
        {288, L"Attempt to release mutex not owned by caller."},
        {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
        {487, L"Attempt to access invalid address."},
        {534, L"Arithmetic result exceeded 32 bits."},
        {535, L"There is a process on other end of the pipe."},
        {536, L"Waiting for a process to open the other end of the pipe."},
        {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
        {996, L"Overlapped I/O event is not in a signaled state."},
        {997, L"Overlapped I/O operation is in progress."},
        {998, L"Invalid access to memory location."},
        {1004, L"Invalid flags."},
        {1008, L"An attempt was made to reference a token that does not exist."},
        {1011, L"The configuration registry key could not be opened."},
        {1012, L"The configuration registry key could not be read."},
        {1013, L"The configuration registry key could not be written."},
        {1015,
         L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
         L"or the system's memory image of the file is corrupted, or the file could not be recovered because "
         L"the alternate copy or log was absent or corrupted."},
        {1016,
         L"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
         L"write out, or flush, one of the files that contain the system's image of the registry."},
        {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
        {1053, L"The service did not respond to the start or control request in a timely fashion."},
        {1060, L"The specified service does not exist as an installed service."},
        {1061, L"The service cannot accept control messages at this time."},
        {1062, L"The service has not been started."},
        {1071, L"The specified service database lock is invalid."},
        {1072, L"The specified service has been marked for deletion."},
        {1073, L"The specified service already exists."},
        {1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
        {1168, L"Element not found."},
        {1300, L"Not all privileges or groups referenced are assigned to the caller."},
        {1301, L"Some mapping between account names and security IDs was not done."},
        {1305, L"The revision level is unknown."},
        {1307, L"This security ID may not be assigned as the owner of this object."},
        {1313, L"A specified privilege does not exist."},
        {1314, L"A required privilege is not held by the client."},
        {1332, L"No mapping between account names and security IDs was done."},
        {1336, L"The access control list (ACL) structure is invalid."},
        {1337, L"The security ID structure is invalid."},
        {1338, L"The security descriptor structure is invalid."},
        {1346,
         L"Either a required impersonation level was not provided, or the provided impersonation level is "
         L"invalid."},
        {1387,
         L"A new member could not be added to or removed from the local group because the member does not "
         L"exist."},
        {1388, L"A new member could not be added to a local group because the member has the wrong account type."},
        {1400, L"Invalid window handle."},
        {1460, L"This operation returned because the timeout period expired."},
        {1630, L"Data of this type is not supported."},
        {1739, L"No network address is available to use to construct a universal unique identifier (UUID)."},
        {1789, L"The trust relationship between this workstation and the primary domain failed."},
        {1805, L"The environment specified is invalid."},
        {1824, L"A UUID that is valid only on this computer has been allocated."},
        {1920, L"The file cannot be accessed by the system."},
        {2245,
         L"The password does not meet the password policy requirements. Check the minimum password length, "
         L"password complexity and password history requirements."},
        {4390, L"The file or directory is not a reparse point."},
        {0x80004001u, L"Not implemented"},
        {0x80004002u, L"No such interface supported"},
        {0x80004003u, L"Invalid pointer"},
        {0x80004004u, L"Operation aborted"},
        {0x80004005u, L"Unspecified error"},
        {0x8000FFFFu, L"Catastrophic failure"},
        {0x80020009u, L"Exception occurred."},
    };
    return table;
}

// The texts of the WinHTTP codes, which Windows keeps in winhttp.dll's message table. The substitute
// has no such module: whatever module a caller names, these stand in for its table.
const std::map<DWORD, const wchar_t*>& winHttpMessageTable()
{
    // Built on first use and kept for the life of the process, like the system table. Its keys do
    // not overlap with that table's, so the search order does not change which text a code gets.
    static const std::map<DWORD, const wchar_t*>& table = *new std::map<DWORD, const wchar_t*>{
        {12001, L"No more handles could be generated at this time."},
        {12002, L"The operation timed out."},
        {12004, L"An internal error occurred."},
        {12005, L"The URL is invalid."},
        {12006, L"The URL does not use a recognized protocol."},
        {12007, L"The server name or address could not be resolved."},
        {12009, L"A request option was not valid."},
        {12017, L"The operation was canceled."},
        {12029, L"A connection with the server could not be established."},
        {12030, L"The connection with the server was ended abnormally."},
        {12031, L"The connection with the server was reset."},
        {12037, L"The server's certificate is out of its validity period."},
        {12038, L"The server's certificate was issued for another host name."},
        {12044, L"The server asks for a client certificate."},
        {12045, L"The server's certificate was issued by an authority that is not trusted."},
        {12150, L"The requested header was not found."},
        {12152, L"The server's response was not valid or not understood."},
        {12156, L"The redirection was not followed."},
        {12157, L"An error occurred in the secure channel."},
        {12169, L"The server's certificate is not valid."},
        {12170, L"The server's certificate has been revoked."},
        {12175, L"A security error occurred."},
    };
    return table;
}

// Matches the code exactly as given, without unwrapping HRESULTs. Null tells FormatMessageW to go
// on to the system table if the flags allow it.
const wchar_t* moduleMessage(DWORD code)
{
    const auto& table = winHttpMessageTable();
    auto it = table.find(code);
    return it != table.end() ? it->second : nullptr;
}

// Tries the code as it stands, then its low 16 bits if the high half is 0x8007. So 0x80070005
// misses at first, is reduced to 5 and yields "Access is denied." A code such as 0x80004005 has
// another high half and is found through its own entry.
const wchar_t* systemMessage(DWORD code)
{
    const auto& table = messageTable();
    auto it = table.find(code);
    if (it != table.end())
        return it->second;
    // Win32 errors wrapped as HRESULTs have the text of the error itself.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        // The low half may be unknown as well, in which case the lookup ends with null and not
        // with a generic text.
        it = table.find(code & 0xFFFFu);
        if (it != table.end())
            return it->second;
    }
    return nullptr;
}

}  // namespace

// Several errno values share one Win32 code, so the mapping cannot be reversed. Callers that need
// a finer answer must test errno before they come here, as CreateDirectoryW and RemoveDirectoryW
// do.
DWORD errnoToWin32(int err)
{
    switch (err) {
    // A zero errno becomes success, so this should be reached only after a call that really set
    // errno.
    case 0: return ERROR_SUCCESS;
    // Linux gives ENOENT both for a missing file and for a missing parent directory, while Windows
    // has a code for each. This picks the file; RemoveDirectoryW and SetCurrentDirectoryW ask
    // missingPathError instead.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    // Some component used as a directory is not one, so the path is at fault and not the last name
    // in it.
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // A read-only file system is reported like a missing permission, so callers cannot tell the
    // two apart by the code.
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // rmdir may also use EEXIST for a directory that still has entries, which is why
    // RemoveDirectoryW handles that case itself.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC: return ERROR_DISK_FULL;
    // EMFILE is the limit of the process and ENFILE that of the whole system; both get the same
    // code.
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // The reading end has gone away. The code is 232, whose text in the table above is "The pipe
    // is being closed."
    case EPIPE: return ERROR_NO_DATA;
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    // A refused connection is presented as a pipe with no free instance, code 231.
    case ECONNREFUSED: return ERROR_PIPE_BUSY;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    // Shares its code with EPIPE, so a caller that must tell "nothing yet" from "closed" has to
    // look at errno. On Linux EWOULDBLOCK has the same value and is covered too.
    case EAGAIN: return ERROR_NO_DATA;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    // On Linux ENOTSUP equals EOPNOTSUPP, so it lands here, and a case of its own would be a
    // duplicate.
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case ELOOP: return ERROR_INVALID_NAME;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EIO: return ERROR_GEN_FAILURE;
    // An unlisted errno still becomes a failure code, so an unexpected error is not reported as
    // success.
    default: return ERROR_GEN_FAILURE;
    }
}

// Call this straight after the failing system call, since any library call in between may change
// errno. The constant FALSE lets a BOOL function record the error and return in one statement.
BOOL failWithErrno()
{
    SetLastError(errnoToWin32(errno));
    return FALSE;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

// Reading does not clear the value, and a successful call need not reset it, so it means something
// only after a function has reported failure.
DWORD WINAPI GetLastError() { return lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

// Returns the number of characters without the terminator, or 0 with the last error set. The
// source module, language and insert arguments are ignored.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId, DWORD /*dwLanguageId*/,
                            LPWSTR lpBuffer, DWORD nSize, void* /*Arguments*/)
{
    // Only message tables, without inserts, are supported: the product asks for nothing else. As on
    // Windows, a module's table is searched before the system's.
    if (!(dwFlags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) ||
        (dwFlags & FORMAT_MESSAGE_FROM_STRING) || !lpBuffer)
        return fail(ERROR_INVALID_PARAMETER, 0u);
    // With both flags set, code 5 is missed in the module table and then found in the system
    // table. With the module flag alone, the same call fails as not found.
    const wchar_t* text = (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) ? moduleMessage(dwMessageId) : nullptr;
    if (!text && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM))
        text = systemMessage(dwMessageId);
    if (!text)
        return fail(ERROR_MR_MID_NOT_FOUND, 0u);
    // Adding the line end here covers both tables. Placeholders such as %1 in the text for code
    // 193 are passed on as written.
    std::wstring message = std::wstring(text) + L"\r\n";
    // Counts the CR LF but not the terminator: "Incorrect function." has 19 characters, so length
    // is 21 and a buffer needs room for 22.
    DWORD length = static_cast<DWORD>(message.size());
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // When allocating, nSize is a minimum and not a limit. For that 21-character message, an
        // nSize of 0 allocates 22 characters and an nSize of 100 allocates 100.
        DWORD capacity = length + 1 > nSize ? length + 1 : nSize;
        auto* buffer = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, capacity * sizeof(wchar_t)));
        if (!buffer)
            return fail(ERROR_NOT_ENOUGH_MEMORY, 0u);
        // The extra character copies the terminator. In this mode lpBuffer is really the address
        // of the caller's pointer, hence the cast that stores the new block there; the caller must
        // release it with LocalFree.
        wmemcpy(buffer, message.c_str(), length + 1);
        *reinterpret_cast<LPWSTR*>(lpBuffer) = buffer;
        return length;
    }
    // nSize counts characters, including the terminator. A buffer that is too small is left
    // untouched and not filled with a truncated message.
    if (nSize < length + 1)
        return fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    wmemcpy(lpBuffer, message.c_str(), length + 1);
    return length;
}

// The returned handle is the memory's own address, which is why callers here cast it straight to a
// pointer. LMEM_ZEROINIT is the one flag that has an effect.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A request for zero bytes is raised to one because malloc(0) may return null, which would be
    // mistaken for lack of memory.
    void* memory = (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

// Takes only blocks that came from LocalAlloc; the block from GetEnvironmentStringsW is made with
// new[] and has its own release function. Null is accepted, and the null result is the Windows
// sign of success.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    free(hMem);
    return nullptr;
}

}  // extern "C"
