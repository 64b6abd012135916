// Command lines as Windows parses them, the one quoting rule for a token, the one masking rule
// for command lines that reach a log or an error text, and the utility-run log.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <windows.h>

// The arguments as CommandLineToArgvW reads them; empty for an empty or unreadable line.
std::list<std::wstring> splitCommandLine(const std::wstring& commandLine);
// One token that CommandLineToArgvW reads back as exactly the argument.
std::wstring quoteCommandLineArgument(const std::wstring& argument);
// The arguments re-joined, with the values of password-like arguments replaced by "*".
std::wstring maskCommandLinePasswords(const std::wstring& commandLine);
std::wstring uintToString(uint32_t value);
// One record of the "util_exec" channel; never throws (a failure is logged at Info).
void writeToUtilExecLog(bool isStart, const std::wstring& utility, const std::wstring& arguments,
                        uint32_t elapsedMilliseconds);
