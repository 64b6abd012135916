// The Windows version and processor a program is told about.
#include <windows.h>

#include "internal.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kProductOptionsKey = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

DWORD registryDword(const wchar_t* key, const wchar_t* name, DWORD fallback)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return fallback;
    return value;
}

std::wstring registryText(const wchar_t* key, const wchar_t* name, const wchar_t* fallback)
{
    wchar_t value[256] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return fallback;
    return value;
}

BYTE productType()
{
    const std::wstring type = registryText(kProductOptionsKey, L"ProductType", L"ServerNT");
    if (winapi::iequals(type, L"WinNT"))
        return VER_NT_WORKSTATION;
    if (winapi::iequals(type, L"LanmanNT"))
        return VER_NT_DOMAIN_CONTROLLER;
    return VER_NT_SERVER;
}

WORD processorArchitecture()
{
    utsname names{};
    if (uname(&names) != 0)
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    const std::string machine = names.machine;
    if (machine == "x86_64")
        return PROCESSOR_ARCHITECTURE_AMD64;
    if (machine == "aarch64" || machine == "arm64")
        return PROCESSOR_ARCHITECTURE_ARM64;
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return PROCESSOR_ARCHITECTURE_INTEL;
    if (machine == "ia64")
        return PROCESSOR_ARCHITECTURE_IA64;
    if (machine.compare(0, 3, "arm") == 0)
        return PROCESSOR_ARCHITECTURE_ARM;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

}  // namespace

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (!lpVersionInformation)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA))
        return winapi::fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    lpVersionInformation->dwMajorVersion = registryDword(kCurrentVersionKey, L"CurrentMajorVersionNumber", 10);
    lpVersionInformation->dwMinorVersion = registryDword(kCurrentVersionKey, L"CurrentMinorVersionNumber", 0);
    const std::wstring build = registryText(kCurrentVersionKey, L"CurrentBuildNumber", L"17763");
    lpVersionInformation->dwBuildNumber = static_cast<DWORD>(std::wcstoul(build.c_str(), nullptr, 10));
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto* extended = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
        extended->wServicePackMajor = 0;
        extended->wServicePackMinor = 0;
        extended->wSuiteMask = 0;
        extended->wProductType = productType();
        extended->wReserved = 0;
    }
    return TRUE;
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    if (!lpSystemInfo)
        return;
    *lpSystemInfo = {};
    lpSystemInfo->wProcessorArchitecture = processorArchitecture();
    const long pageSize = sysconf(_SC_PAGESIZE);
    lpSystemInfo->dwPageSize = pageSize > 0 ? static_cast<DWORD>(pageSize) : 4096;
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFF);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    lpSystemInfo->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
    lpSystemInfo->dwActiveProcessorMask =
        lpSystemInfo->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << lpSystemInfo->dwNumberOfProcessors) - 1;
    lpSystemInfo->dwAllocationGranularity = 65536;
}

}  // extern "C"
