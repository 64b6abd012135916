#include "core/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string_view>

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

// Names whose value is a password; a longer option name that ends in one of them counts too.
constexpr std::wstring_view kPasswordNames[] = {L"password", L"passwd", L"pass", L"pwd"};

wchar_t asciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool isNameCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' ||
           c == L'.';
}

bool isPasswordName(const std::wstring& name)
{
    return std::any_of(std::begin(kPasswordNames), std::end(kPasswordNames), [&](std::wstring_view word) {
        return name.size() >= word.size() && std::equal(word.rbegin(), word.rend(), name.rbegin(),
                                                        [](wchar_t w, wchar_t n) { return w == asciiLower(n); });
    });
}

// A password option as it stands in one argument.
struct PasswordOption {
    std::wstring name;      // with its leading dashes or slash
    wchar_t separator = 0;  // '=' or ':'; none when the value is the next argument
    std::wstring value;
};

// Only an option name made of letters, digits, "-", "_" and "." counts: a path such as
// C:\tools\pwdgen.exe or /usr/bin/pwd is no option, and the argument after it is no value.
std::optional<PasswordOption> passwordOption(const std::wstring& argument)
{
    size_t at = 0;
    if (argument.compare(0, 2, L"--") == 0)
        at = 2;
    else if (!argument.empty() && (argument[0] == L'-' || argument[0] == L'/'))
        at = 1;
    const bool prefixed = at > 0;
    size_t end = at;
    while (end < argument.size() && isNameCharacter(argument[end]))
        ++end;
    if (end == at || !isPasswordName(argument.substr(at, end - at)))
        return std::nullopt;
    PasswordOption option;
    option.name = argument.substr(0, end);
    // A bare word is an ordinary argument; name=value is an option even without a dash.
    if (end == argument.size())
        return prefixed ? std::optional(option) : std::nullopt;
    if (argument[end] != L'=' && !(argument[end] == L':' && prefixed))
        return std::nullopt;
    option.separator = argument[end];
    option.value = argument.substr(end + 1);
    return option;
}

std::wstring shownOption(const PasswordOption& option)
{
    std::wstring shown = option.name;
    if (option.separator == L'=') {
        // One "=*" for each piece of the value between "=" signs, as the masked lines always read.
        bool inPiece = false;
        for (wchar_t c : option.value) {
            if (c != L'=' && !inPiece)
                shown += L"=*";
            inPiece = c != L'=';
        }
    } else if (option.separator == L':') {
        shown += option.value.empty() ? L":" : L":*";
    }
    return shown;
}

// scheme://user:password@host: the password runs from the user-info's first ":" to its last "@";
// the authority ends at the path, the query, the fragment or a blank.
std::wstring withoutUrlPasswords(std::wstring text, std::vector<std::wstring>& hidden)
{
    for (size_t mark = text.find(L"://"); mark != std::wstring::npos; mark = text.find(L"://", mark + 1)) {
        if (mark == 0 || !isNameCharacter(text[mark - 1]))
            continue;
        const size_t authority = mark + 3;
        const size_t authorityEnd = std::min(text.find_first_of(L"/?#\"' \t", authority), text.size());
        const size_t at = text.rfind(L'@', authorityEnd - 1);
        if (at == std::wstring::npos || at < authority)
            continue;
        const size_t colon = text.find(L':', authority);
        if (colon >= at || colon + 1 == at)
            continue;
        hidden.push_back(text.substr(colon + 1, at - colon - 1));
        text.replace(colon + 1, at - colon - 1, L"*");
    }
    return text;
}

struct Masked {
    std::wstring text;
    std::vector<std::wstring> hidden;
};

Masked maskArguments(const std::list<std::wstring>& arguments)
{
    Masked masked;
    bool valueFollows = false;
    for (const std::wstring& argument : arguments) {
        std::wstring shown;
        if (valueFollows) {
            valueFollows = false;
            shown = L"*";
            masked.hidden.push_back(argument);
        } else if (const std::optional<PasswordOption> option = passwordOption(argument)) {
            shown = quoteCommandLineArgument(shownOption(*option));
            valueFollows = option->value.empty();
            masked.hidden.push_back(option->value);
        } else {
            shown = quoteCommandLineArgument(withoutUrlPasswords(argument, masked.hidden));
        }
        masked.text += shown + L' ';
    }
    masked.hidden.erase(std::remove(masked.hidden.begin(), masked.hidden.end(), std::wstring()), masked.hidden.end());
    size_t first = 0;
    while (first < masked.text.size() && std::iswspace(static_cast<wint_t>(masked.text[first])))
        ++first;
    size_t last = masked.text.size();
    while (last > first && std::iswspace(static_cast<wint_t>(masked.text[last - 1])))
        --last;
    masked.text = masked.text.substr(first, last - first);
    return masked;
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

std::list<std::wstring> splitCommandLineArguments(const std::wstring& arguments)
{
    // A stand-in program name takes the program-name rule, so every real token gets the argument rule.
    std::list<std::wstring> args = splitCommandLine(L"p " + arguments);
    if (!args.empty())
        args.pop_front();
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
    return maskArguments(splitCommandLine(commandLine)).text;
}

std::wstring maskArgumentPasswords(const std::wstring& arguments)
{
    return maskArguments(splitCommandLineArguments(arguments)).text;
}

std::vector<std::wstring> argumentPasswords(const std::wstring& arguments)
{
    return maskArguments(splitCommandLineArguments(arguments)).hidden;
}
