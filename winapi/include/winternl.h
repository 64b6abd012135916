// Native system types used with the system library's query routines.
#pragma once

#include <winnt.h>

extern "C" {

// The answer of NtQueryInformationProcess for ProcessBasicInformation, in the 64-bit layout.
typedef struct _PROCESS_BASIC_INFORMATION {
    NTSTATUS ExitStatus;
    PVOID PebBaseAddress;
    ULONG_PTR AffinityMask;
    LONG BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
} PROCESS_BASIC_INFORMATION;

enum PROCESSINFOCLASS { ProcessBasicInformation = 0 };

}  // extern "C"
