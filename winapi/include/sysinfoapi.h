// System information and clocks.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// Milliseconds since the system started (monotonic); the 32-bit form wraps after 49.7 days.
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();

// The wall clock: UTC, or local time in the process's time zone (TZ, as the C library reads it).
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
// 100-nanosecond intervals since 1 January 1601 UTC.
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

}  // extern "C"

// The version record of GetVersionExA. On Linux the numbers and the product type are read from
// the machine root's registry, where Windows keeps them: CurrentMajorVersionNumber,
// CurrentMinorVersionNumber (REG_DWORD) and CurrentBuildNumber (REG_SZ) under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, and ProductType ("WinNT", "ServerNT",
// "LanmanNT") under HKLM\SYSTEM\CurrentControlSet\Control\ProductOptions. Missing values read as
// a Windows Server 2019 machine (10.0.17763, ServerNT). As on Windows, a program is told at most
// the last version its manifest declares (6.2.9200 without one): see torvel_application_manifest.
typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

// The machine's processor, from the kernel's machine name on Linux.
typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff

extern "C" {

// The size field must be that of OSVERSIONINFOA or OSVERSIONINFOEXA (ERROR_INSUFFICIENT_BUFFER otherwise).
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

}  // extern "C"
