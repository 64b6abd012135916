#include "core/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <cwctype>
#include <vector>

#include "core/strings.h"
#include "core/unique_resource.h"

namespace {

bool needsQuotes(const std::wstring& argument)
{
    static const std::wstring kSpecial = L"\"&<>()[]{}^=;!'+,`~|";
    if (argument.empty())
        return true;
    for (wchar_t c : argument)
        if (std::iswspace(static_cast<wint_t>(c)) || kSpecial.find(c) != std::wstring::npos)
            return true;
    return false;
}

bool containsNoCase(const std::wstring& text, const wchar_t* word)
{
    return RunTime::toUpper(text).find(RunTime::toUpper(word)) != std::wstring::npos;
}

bool isPasswordName(const std::wstring& name)
{
    return containsNoCase(name, L"password") || containsNoCase(name, L"pwd");
}

}  // namespace

std::list<std::wstring> splitCommandLine(const std::wstring& commandLine)
{
    std::list<std::wstring> args;
    if (commandLine.empty())
        return args;
    int count = 0;
    UniqueLocal array(reinterpret_cast<HLOCAL>(CommandLineToArgvW(commandLine.c_str(), &count)));
    if (!array)
        return args;
    LPWSTR* argv = reinterpret_cast<LPWSTR*>(array.get());
    for (int i = 0; i < count; ++i)
        args.emplace_back(argv[i]);
    return args;
}

std::wstring quoteCommandLineArgument(const std::wstring& argument)
{
    if (!needsQuotes(argument))
        return argument;
    // Built from the end: backslashes are doubled while they run up to a quote or the closing one.
    std::wstring reversed = L"\"";
    bool beforeQuote = true;
    for (auto it = argument.rbegin(); it != argument.rend(); ++it) {
        reversed += *it;
        if (*it == L'"' || (*it == L'\\' && beforeQuote)) {
            reversed += L'\\';
            beforeQuote = true;
        } else {
            beforeQuote = false;
        }
    }
    reversed += L'"';
    return std::wstring(reversed.rbegin(), reversed.rend());
}

std::wstring maskCommandLinePasswords(const std::wstring& commandLine)
{
    std::wstring joined;
    // A bare option ("--password VALUE") hides the argument after it as well.
    bool hideNext = false;
    for (const std::wstring& argument : splitCommandLine(commandLine)) {
        if (hideNext) {
            hideNext = false;
            joined += L"* ";
            continue;
        }
        const std::vector<std::wstring> pieces = split(argument, L"=", true);
        if (!pieces.empty() && isPasswordName(pieces[0])) {
            std::wstring masked = quoteCommandLineArgument(pieces[0]);
            for (size_t i = 1; i < pieces.size(); ++i)
                masked += L"=*";
            joined += quoteCommandLineArgument(masked);
            hideNext = argument.find(L'=') == std::wstring::npos;
        } else {
            joined += quoteCommandLineArgument(argument);
        }
        joined += L' ';
    }
    size_t first = 0;
    while (first < joined.size() && std::iswspace(static_cast<wint_t>(joined[first])))
        ++first;
    size_t last = joined.size();
    while (last > first && std::iswspace(static_cast<wint_t>(joined[last - 1])))
        --last;
    return joined.substr(first, last - first);
}

