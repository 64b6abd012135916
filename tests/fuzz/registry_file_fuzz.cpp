// The registry's text parser over any file content, and the text it would write back.
#include <cstdint>
#include <string>

#include "registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const winapi::reg::ParsedFile parsed = winapi::reg::parseRegistryFile(bytes);
        if (parsed.clean)
            winapi::reg::formatRegistryFile(parsed.tree);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
