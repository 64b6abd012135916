// What the crash tests need of their platform: a child that dies without a debugger or a core
// file, and the exception code that a dump file records.
#pragma once

#include <windows.h>

#include <filesystem>

namespace testsupport {

// A child that is meant to die should neither start a debugger nor leave a core file behind.
void dieQuietly();

// The exception code a dump records, 0 when it holds none: on Windows inside the minidump's
// exception stream, on Linux in our own text format.
DWORD dumpedCode(const std::filesystem::path& file);

}  // namespace testsupport
