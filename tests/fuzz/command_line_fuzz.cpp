// The command-line splitter over any wide text, and the quoting rule checked against it: every
// argument, quoted, must split back into exactly that argument. The masking keeps one token for
// each argument, so a masked line never merges or splits what it shows.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "core/command_line.h"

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
    }
    if (splitCommandLineArguments(maskArgumentPasswords(text)).size() != splitCommandLineArguments(text).size())
        std::abort();
    argumentPasswords(text);
    return 0;
}
