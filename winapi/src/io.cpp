/*
 * Turns a HANDLE into the Stream behind it and passes the I/O request to that object's virtual
 * methods, so files, pipes and consoles keep their own semantics behind one set of calls. A handle
 * starts in CreateFileW, which picks the pipe layer or the file layer by name. The Stream defaults
 * serve kinds that finish each request at once.
 */
#include "internal.h"

namespace winapi {

// Reads the outcome the request left in the OVERLAPPED: Internal holds a Win32 error code here,
// InternalHigh the byte count. The wait flag is ignored, since nothing is pending. The count is
// stored before the status is tested, so a failed request reports its bytes too.
BOOL Stream::overlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL)
{
    // Kinds without asynchronous requests complete them at once.
    if (!overlapped)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (transferred)
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    DWORD status = static_cast<DWORD>(overlapped->Internal);
    if (status != ERROR_SUCCESS)
        return fail(status, FALSE);
    return TRUE;
}

BOOL Stream::cancelIo() { return TRUE; }

BOOL Stream::flush() { return TRUE; }

}  // namespace winapi

using namespace winapi;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    if (!lpFileName)
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::wstring name = lpFileName;
    const std::wstring pipePrefix = L"\\\\.\\pipe\\";
    // The name must be longer than the prefix: \\.\PIPE\abc opens pipe "abc", while the bare
    // prefix goes to openFile.
    if (name.size() > pipePrefix.size() && iequals(name.substr(0, pipePrefix.size()), pipePrefix))
        return openPipeClient(name.substr(pipePrefix.size()), dwDesiredAccess, dwFlagsAndAttributes,
                              lpSecurityAttributes);
    return openFile(name, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                    dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    // The shared pointer keeps the stream alive during the call, even if another thread closes the
    // handle.
    auto stream = lookup<Stream>(hFile);
    if (!stream)
        return FALSE;
    // Cleared first, so a stream that fails without storing a count leaves zero.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    return stream->read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    auto stream = lookup<Stream>(hFile);
    if (!stream)
        return FALSE;
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    return stream->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    auto stream = lookup<Stream>(hFile);
    if (!stream)
        return FALSE;
    return stream->overlappedResult(lpOverlapped, lpNumberOfBytesTransferred, bWait);
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    auto stream = lookup<Stream>(hFile);
    if (!stream)
        return FALSE;
    return stream->cancelIo();
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    auto stream = lookup<Stream>(hFile);
    if (!stream)
        return FALSE;
    return stream->flush();
}

}  // extern "C"
