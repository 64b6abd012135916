/*
 * Answers questions about modules: their handle, their path and the address of a function in them.
 * Real modules are looked up among those loaded in the process, while ntdll is a fixed handle with
 * a table of functions. GetModuleHandleW gives out that handle, and the other calls test for it
 * before they search the loaded modules.
 */
#include "internal.h"
#include "modules.h"
#include "processes.h"

#include <cstring>
#include <map>
#include <string>

namespace {

// The system library of the platform has no file here: its entry points are ours.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x7FFE0000));

// NTSTATUS is signed and the error codes have the top bit set, so the switch works on the unsigned
// value. A status without a case of its own becomes ERROR_MR_MID_NOT_FOUND.
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status)
{
    switch (static_cast<DWORD>(status)) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0xC0000002u: return ERROR_INVALID_FUNCTION;
    case 0xC0000004u: return ERROR_BAD_LENGTH;
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;
    case 0xC0000043u: return ERROR_SHARING_VIOLATION;
    case 0xC0000017u: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}

// The 64-bit product cannot overflow, as a 32-bit seed meets a 31-bit factor. Results lie between
// 0 and 0x7FFFFFFE, and each becomes the next seed: 1 gives 0x7FFFFFB1.
ULONG NTAPI RtlRandom(PULONG seed)
{
    // A multiplicative congruential generator over 2^31 - 1.
    uint64_t next = (static_cast<uint64_t>(*seed) * 0x7FFFFFEDull + 0x7FFFFFC3ull) % 0x7FFFFFFFull;
    *seed = static_cast<ULONG>(next);
    return static_cast<ULONG>(next);
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c) { return winapi::upcase(c); }

// Built once, on first use. Names match by exact case, and callers must cast the FARPROC back to
// the function's real signature.
const std::map<std::string, FARPROC>& ntdllExports()
{
    static const std::map<std::string, FARPROC> exports = {
        {"NtQueryInformationProcess", reinterpret_cast<FARPROC>(&winapi::NtQueryInformationProcess)},
        {"NtQueryObject", reinterpret_cast<FARPROC>(&winapi::NtQueryObject)},
        {"NtQuerySystemInformation", reinterpret_cast<FARPROC>(&winapi::NtQuerySystemInformation)},
        {"RtlNtStatusToDosError", reinterpret_cast<FARPROC>(&RtlNtStatusToDosError)},
        {"RtlRandom", reinterpret_cast<FARPROC>(&RtlRandom)},
        {"RtlUpcaseUnicodeChar", reinterpret_cast<FARPROC>(&RtlUpcaseUnicodeChar)},
    };
    return exports;
}

bool isNtdllName(const std::wstring& name)
{
    return winapi::iequals(name, L"ntdll") || winapi::iequals(name, L"ntdll.dll");
}

}  // namespace

extern "C" {

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    winapi::LoadedModule module;
    // A null handle means the main program. The ntdll handle has no file behind it, so it is
    // refused before the search.
    if (hModule == kNtdll || !winapi::findLoadedModule(hModule ? hModule : GetModuleHandleW(nullptr), &module))
        return winapi::fail(ERROR_MOD_NOT_FOUND, 0u);
    if (module.path.empty())
        return winapi::fail(ERROR_GEN_FAILURE, 0u);
    std::wstring text = winapi::toWindowsPath(module.path);
    // Must come before the cut below, where nSize - 1 would wrap around.
    if (nSize == 0)
        return winapi::fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    // As on Windows: a path that does not fit is cut, terminated, and reported by size and error.
    if (text.size() >= nSize) {
        // The terminator needs room too: a path of 10 characters with nSize 10 is cut to 9 and
        // returns 10.
        wmemcpy(lpFilename, text.c_str(), nSize - 1);
        lpFilename[nSize - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    wmemcpy(lpFilename, text.c_str(), text.size() + 1);
    // Clears any older error, so the last error tells a full path from a cut one.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (!lpModuleName) {
        // The main program is expected first in the list and marked as such.
        auto modules = winapi::loadedModules();
        if (modules.empty() || !modules.front().mainProgram)
            return winapi::fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
        return modules.front().base;
    }
    if (isNtdllName(lpModuleName))
        return kNtdll;
    return winapi::fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (!hModule || !lpProcName)
        return winapi::fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
    if (hModule == kNtdll) {
        auto it = ntdllExports().find(lpProcName);
        if (it == ntdllExports().end())
            return winapi::fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
        return it->second;
    }
    winapi::LoadedModule module;
    if (!winapi::findLoadedModule(hModule, &module))
        return nullptr;
    // Ordinals (values below 0x10000 in place of a name) are not kept on Linux.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) < 0x10000u)
        return winapi::fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    void* symbol = winapi::moduleSymbol(module, lpProcName);
    if (!symbol)
        return winapi::fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    return reinterpret_cast<FARPROC>(symbol);
}

}  // extern "C"
