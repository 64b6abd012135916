// Shared pieces of the process calls: the command-line rules and the descriptors of handles.
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace winapi {

// A command line split as CommandLineToArgvW does it.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine);
// One token that splitCommandLine reads back as exactly the argument.
std::wstring quoteArgument(const std::wstring& argument);

// The process id behind a process handle (the pseudo handle is this process); false with
// ERROR_INVALID_HANDLE for any other handle.
bool processIdOfHandle(HANDLE handle, int* pid);

// A handle of another process (a descriptor number there) reopened here through /proc.
BOOL duplicateForeignHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE* target);

// The system handle table (information class 16) from /proc, and the type of a handle (class 2).
NTSTATUS NTAPI NtQuerySystemInformation(int informationClass, PVOID buffer, ULONG size, PULONG returned);
// The basic information of a process (class 0), whose environment block ReadProcessMemory reads.
NTSTATUS NTAPI NtQueryInformationProcess(HANDLE process, int informationClass, PVOID buffer, ULONG size,
                                         PULONG returned);
NTSTATUS NTAPI NtQueryObject(HANDLE handle, int informationClass, PVOID buffer, ULONG size, PULONG returned);

}  // namespace winapi
