// Whether a Windows service of a given name is installed.
#pragma once

#include <windows.h>

namespace service {

// True when the service opens, false when it does not exist; any other failure throws.
bool exist(const wchar_t* name, const wchar_t* machine = nullptr, const wchar_t* database = nullptr);

}  // namespace service
