// The shell's command-line splitter.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// The arguments of a command line as one LocalAlloc block (free it with LocalFree): the first token
// by the rules for a program name, the others by the argument rules (double quotes group, a
// backslash escapes only before a double quote). An empty line gives the running program's path.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

}  // extern "C"
