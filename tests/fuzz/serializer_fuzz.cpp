// The serializer reading a reply: every item kind in turn over the peer's bytes, until the bytes
// end or an item is refused. Refusing is the serializer's answer; anything the sanitizers or the
// fuzzer see is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "svcclient/serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    void* copy = size ? std::malloc(size) : nullptr;
    if (size && !copy)
        return 0;
    if (size)
        std::memcpy(copy, data, size);
    vserializer reply(copy, static_cast<uint32_t>(size));
    try {
        for (unsigned item = 0; reply.position() < reply.size(); ++item) {
            switch (item % 4) {
            case 0: reply.readCString(); break;
            case 1: {
                uint32_t length = 0;
                UniqueHeap block(reply.readBlock(length));
                break;
            }
            case 2: {
                uint8_t fixed[8];
                reply.readFixedBlock(sizeof fixed, fixed);
                break;
            }
            default: {
                uint32_t word = 0;
                reply.read(sizeof word, &word);
                break;
            }
            }
        }
    } catch (const vexception&) {
    }
    return 0;
}
