// formatString with a fuzzed format over a fixed set of arguments of every kind it takes. A
// format that does not fit its arguments is refused with ArgumentException.
#include <cstdint>
#include <string>

#include "core/exception.h"
#include "core/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two bytes a character: every wchar_t value below 0x10000, terminators included.
    std::wstring format;
    for (size_t i = 0; i + 1 < size; i += 2)
        format.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
    static const std::wstring wide = L"wide text";
    static const std::string narrow = "narrow text";
    try {
        formatString(format.c_str(), 42, -7, 0xFFFFFFFFu, int64_t{-1} << 40, wide, narrow, L"literal", "bytes",
                     static_cast<const void*>(&wide), 3.25, L'c');
        formatString(format.c_str());
        formatString(format.c_str(), wide);
    } catch (const vexception&) {
    }
    return 0;
}
