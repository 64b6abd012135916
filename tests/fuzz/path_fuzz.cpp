// Path normalisation and the textual path operations built on it, over any wide text.
#include <cstdint>
#include <string>

#include "core/exception.h"
#include "core/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two bytes a character; a zero byte pair splits the input into a base and a part.
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
    const size_t split = text.find(L'\0');
    const std::wstring first = text.substr(0, split);
    const std::wstring second = split == std::wstring::npos ? std::wstring() : text.substr(split + 1);
    try {
        VFileName::normalize(first);
        VFileName::toLongPath(first);
        VFileName::compare(first, second);
        VFileName::isPrefix(first, second);
        VFileName::fileName(first);
        VFileName::extension(first);
        VFileName::directory(first);
        VFileName::removeBackslash(first);
        VFileName::removeFileSpec(first);
        VFileName::combine(first, second);
    } catch (const vexception&) {
    }
    return 0;
}
