/*
 * Looks up ntdll routines by name while the module's statics are built; the pointers are constant
 * from then on and stay null for a missing name.
 */
#include "core/ntdll.h"

namespace ntdll {

namespace {

template <typename Fn>
Fn lookup(const char* name)
{
    // GetModuleHandleW takes no reference, and none is needed: ntdll stays mapped as long as the
    // process lives.
    HMODULE module = GetModuleHandleW(L"ntdll");
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

const NtQueryInformationProcessFn NtQueryInformationProcess =
    lookup<NtQueryInformationProcessFn>("NtQueryInformationProcess");
const NtQueryObjectFn NtQueryObject = lookup<NtQueryObjectFn>("NtQueryObject");
const NtQuerySystemInformationFn NtQuerySystemInformation =
    lookup<NtQuerySystemInformationFn>("NtQuerySystemInformation");
const RtlNtStatusToDosErrorFn RtlNtStatusToDosError = lookup<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError");
const RtlRandomFn RtlRandom = lookup<RtlRandomFn>("RtlRandom");
const RtlUpcaseUnicodeCharFn RtlUpcaseUnicodeChar = lookup<RtlUpcaseUnicodeCharFn>("RtlUpcaseUnicodeChar");

}  // namespace ntdll
