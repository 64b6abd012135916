// Command lines as Windows parses them, the one quoting rule for a token, and the one masking rule
// for command lines that reach a log or an error text (also the holders' command lines that the
// core names in its messages).
#pragma once

#include <list>
#include <string>
#include <vector>

// The arguments of a whole command line as CommandLineToArgvW reads them: the first token by the
// rule for a program name. Empty for an empty or unreadable line.
std::list<std::wstring> splitCommandLine(const std::wstring& commandLine);
// The same for text that holds arguments only (what follows the program name): every token is
// read by the argument rule, so a quoted value in the first argument stays whole.
std::list<std::wstring> splitCommandLineArguments(const std::wstring& arguments);
// One token that CommandLineToArgvW reads back as exactly the argument.
std::wstring quoteCommandLineArgument(const std::wstring& argument);

// The masking rule. A name that holds password, passwd, pass or pwd (any letter case) hides its
// value: in name=value whatever stands before the first "=" is the name (--password2=x,
// DB_PASSWORD_ENC=x), in name:value an option word with or without a leading dash or slash
// (/pwd:x). Only an option word that ends in one of them takes the next argument as its value:
// "-pwd x", "--db-password x", "--password= x" and "/pass: x" hide x, "--password-file x" shows
// it. A URL's user-info hides its password (scheme://user:*@host). Exactly the value is replaced by "*":
// "--name=value" shows as "--name=*", "/name:value" as "/name:*", and a value argument as "*".
//
// A whole command line, program name first, re-joined with the password values replaced.
std::wstring maskCommandLinePasswords(const std::wstring& commandLine);
// The same for text that holds arguments only.
std::wstring maskArgumentPasswords(const std::wstring& arguments);
// The values the masking of these arguments hides, for output that may echo them.
std::vector<std::wstring> argumentPasswords(const std::wstring& arguments);
