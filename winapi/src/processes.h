// Shared pieces of the process calls: the command-line rules and the descriptors of handles.
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace winapi {

// A command line split as CommandLineToArgvW does it.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine);

}  // namespace winapi
