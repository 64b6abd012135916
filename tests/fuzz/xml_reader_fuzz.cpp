// Any document through the XML reader and the content-handler bridge the importers build on:
// each element's attributes are read back, and a parse either ends or fails with a vexception.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <ole2.h>

#include "core/exception.h"
#include "database/sax_bridge.h"

namespace {

class AttributeReader : public ContentHandlerWrapper {
public:
    void startElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int,
                      MSXML2::ISAXAttributes* attributes) override
    {
        int count = 0;
        attributes->raw_getLength(&count);
        for (int i = 0; i < count; ++i) {
            const wchar_t* text = nullptr;
            int length = 0;
            attributes->raw_getQName(i, &text, &length);
            attributes->raw_getValue(i, &text, &length);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool com = SUCCEEDED(CoInitialize(nullptr));
    if (!com)
        return 0;
    char path[] = "/tmp/torvel-xml-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        AttributeReader reader;
        try {
            std::wstring url = L"Z:";
            for (const char* c = path; *c; ++c)
                url += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
            reader.parseURL(url);
        } catch (const vexception&) {
        }
    }
    unlink(path);
    return 0;
}
