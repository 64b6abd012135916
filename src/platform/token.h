// The token the calling code acts with, and the privileges in it.
#pragma once

#include <string>

#include <windows.h>

#include "core/unique_resource.h"

namespace RunTime {

// Where each of the two opens of openThreadOrProcessToken reports a failure.
struct TokenOpenSites {
    const char* function;
    const wchar_t* threadText;
    int threadLine;
    const wchar_t* processText;
    int processLine;
};

// The thread's token when it impersonates, else the process token. openAsSelf: the thread token
// is opened with the process's own rights instead of the impersonated client's.
UniqueHandle openThreadOrProcessToken(DWORD access, bool openAsSelf, const TokenOpenSites& sites);

// Enables or disables one privilege of the token; a token without it fails with 1300, which the
// system reports only through the last error of a successful call.
void adjustPrivilege(HANDLE token, const LUID& privilege, bool enable, const std::wstring& text, const char* function,
                     int line);

}  // namespace RunTime
