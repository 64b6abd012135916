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

// Words that mark a name as a password's. Any name that holds one hides its value; only an option
// that ends in one takes the next argument as its value.
constexpr std::wstring_view kPasswordWords[] = {L"password", L"passwd", L"pass", L"pwd"};

wchar_t asciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool isNameCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' ||
           c == L'.';
}

bool sameLetters(std::wstring_view word, std::wstring_view text)
{
    return std::equal(word.begin(), word.end(), text.begin(), text.end(),
                      [](wchar_t w, wchar_t t) { return w == asciiLower(t); });
}

bool holdsPasswordWord(std::wstring_view name)
{
    for (size_t at = 0; at < name.size(); ++at)
        for (std::wstring_view word : kPasswordWords)
            if (sameLetters(word, name.substr(at, word.size())))
                return true;
    return false;
}

bool endsInPasswordWord(std::wstring_view name)
{
    return std::any_of(std::begin(kPasswordWords), std::end(kPasswordWords), [&](std::wstring_view word) {
        return name.size() >= word.size() && sameLetters(word, name.substr(name.size() - word.size()));
    });
}

// A password option as it stands in one argument.
struct PasswordOption {
    std::wstring name;      // all before the separator, leading dashes or slash included
    wchar_t separator = 0;  // '=' or ':'; none when the value is the next argument
    std::wstring value;
    bool valueFollows = false;  // the next argument is the value
};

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
    const std::wstring_view word = std::wstring_view(argument).substr(at, end - at);

    PasswordOption option;
    const auto withValueAfter = [&](size_t separator) {
        option.name = argument.substr(0, separator);
        option.separator = argument[separator];
        option.value = argument.substr(separator + 1);
        // Only a plain option word can leave its value to the next argument: "--password-file=" cannot.
        option.valueFollows = option.value.empty() && separator == end && endsInPasswordWord(word) &&
                              (prefixed || option.separator == L'=');
        return option;
    };
    // name:value wants a plain option word, as ":" also stands in paths and URLs; "--pwd:a=b" hides
    // all after ":".
    if (!word.empty() && end < argument.size() && argument[end] == L':' && holdsPasswordWord(word))
        return withValueAfter(end);
    // name=value with anything before the first "=" (leading ones aside) naming a password.
    const size_t first = argument.find_first_not_of(L'=');
    const size_t equals = first == std::wstring::npos ? std::wstring::npos : argument.find(L'=', first);
    if (equals != std::wstring::npos && holdsPasswordWord(std::wstring_view(argument).substr(0, equals)))
        return withValueAfter(equals);
    // A bare word is an ordinary argument, as is a path such as /usr/bin/pwd or a name like --pwdgen.
    if (prefixed && end == argument.size() && !word.empty() && endsInPasswordWord(word)) {
        option.name = argument;
        option.valueFollows = true;
        return option;
    }
    return std::nullopt;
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
            valueFollows = option->valueFollows;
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
