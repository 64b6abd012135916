// Command lines as Windows parses them, the one quoting rule for a token, and the one masking rule
// for command lines that reach a log or an error text (also the holders' command lines that the
// core names in its messages).
#pragma once

#include <list>
#include <string>

// The arguments as CommandLineToArgvW reads them; empty for an empty or unreadable line.
std::list<std::wstring> splitCommandLine(const std::wstring& commandLine);
// One token that CommandLineToArgvW reads back as exactly the argument.
std::wstring quoteCommandLineArgument(const std::wstring& argument);
// The arguments re-joined, with the values of password-like arguments replaced by "*".
std::wstring maskCommandLinePasswords(const std::wstring& commandLine);
