// The command-line splitter over any wide text, and the quoting rule checked against it: every
// argument, quoted, must split back into exactly that argument. The masking keeps one token for
// each argument, so a masked line never merges or splits what it shows, and it never shows less
// than the floor: whatever follows the first "=" of an argument whose part before it holds "pwd"
// or "pass" (letter case ignored) stays hidden.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "core/command_line.h"

namespace {

bool namesPassword(std::wstring name)
{
    for (wchar_t& c : name)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return name.find(L"pwd") != std::wstring::npos || name.find(L"pass") != std::wstring::npos;
}

// The argument masked on its own shows at most the part before the first "=" (or a shorter start of
// the argument), followed by nothing but the masks and their separators.
bool hidesValue(const std::wstring& argument)
{
    const size_t first = argument.find_first_not_of(L'=');
    const size_t equals = first == std::wstring::npos ? std::wstring::npos : argument.find(L'=', first);
    if (equals == std::wstring::npos || !namesPassword(argument.substr(0, equals)))
        return true;
    const std::list<std::wstring> shown =
        splitCommandLineArguments(maskArgumentPasswords(quoteCommandLineArgument(argument)));
    if (shown.size() != 1)
        return false;
    const std::wstring& text = shown.front();
    size_t same = 0;
    while (same < equals && same < text.size() && text[same] == argument[same])
        ++same;
    return text.find_first_not_of(L"=:*", same) == std::wstring::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
    text = text.substr(0, text.find(L'\0'));
    const std::list<std::wstring> arguments = splitCommandLine(text);
    maskCommandLinePasswords(text);
    for (const std::wstring& argument : arguments) {
        // The first token of a line follows the program-name rule, so each argument stands second.
        const std::list<std::wstring> back = splitCommandLine(L"p " + quoteCommandLineArgument(argument));
        if (back.size() != 2 || back.back() != argument)
            std::abort();
        if (!hidesValue(argument))
            std::abort();
    }
    if (splitCommandLineArguments(maskArgumentPasswords(text)).size() != splitCommandLineArguments(text).size())
        std::abort();
    argumentPasswords(text);
    return 0;
}
