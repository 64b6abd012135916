// Entry points of the system library that the import table does not supply, looked up once at start.
#pragma once

#include <windows.h>
#include <winternl.h>

namespace ntdll {

using NtQueryInformationProcessFn = NTSTATUS(NTAPI*)(HANDLE process, int informationClass, PVOID buffer, ULONG size,
                                                     PULONG returned);
using NtQueryObjectFn = NTSTATUS(NTAPI*)(HANDLE handle, int informationClass, PVOID buffer, ULONG size,
                                         PULONG returned);
using NtQuerySystemInformationFn = NTSTATUS(NTAPI*)(int informationClass, PVOID buffer, ULONG size, PULONG returned);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS status);
using RtlRandomFn = ULONG(NTAPI*)(PULONG seed);
using RtlUpcaseUnicodeCharFn = WCHAR(NTAPI*)(WCHAR c);

// Null when the system library lacks the routine; callers report that as their own failure.
extern const NtQueryInformationProcessFn NtQueryInformationProcess;
extern const NtQueryObjectFn NtQueryObject;
extern const NtQuerySystemInformationFn NtQuerySystemInformation;
extern const RtlNtStatusToDosErrorFn RtlNtStatusToDosError;
extern const RtlRandomFn RtlRandom;
extern const RtlUpcaseUnicodeCharFn RtlUpcaseUnicodeChar;

}  // namespace ntdll
