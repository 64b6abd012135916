// The byte buffer in which panel-service requests are built and replies taken apart.
// All integers are little-endian; items follow each other without padding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/exception.h"
#include "core/unique_resource.h"

class vserializer {
public:
    // A malformed item in a received buffer.
    class invalidprotocol : public vexception {
    public:
        explicit invalidprotocol(std::wstring message) : vexception(std::move(message)) {}
        invalidprotocol(const invalidprotocol&) = default;
    };

    // The length that is never a block's: the peer reports a failure and its text follows.
    static constexpr uint32_t kErrorMarker = 0xFFFFFFFFu;

    // An empty writer.
    vserializer();
    // A reader over received bytes; takes over the C-heap buffer (null for an empty reply).
    vserializer(void* data, uint32_t size);
    ~vserializer();
    vserializer(const vserializer&) = delete;
    vserializer& operator=(const vserializer&) = delete;

    // Appends a length and the bytes, or the bytes alone when raw.
    void writeBlock(uint32_t size, const void* bytes, bool raw);
    // Appends a block holding the tag 2 and the text as UTF-16LE.
    void writeString(const std::wstring& text);
    // Appends a block of the four bytes of the integer.
    void writeInt32(int32_t value);
    // Appends everything the other has written, whatever its read position.
    vserializer& append(const vserializer& other);
    // The written bytes for sending; the serializer keeps them.
    const uint8_t* data(uint32_t& size) const;

    // Copies count bytes from the read position and moves past them.
    void read(uint32_t count, void* destination);
    // A new C-heap copy of the next block's bytes (the caller frees it), or null for an empty block.
    void* readBlock(uint32_t& length);
    // Reads a block that must hold exactly count bytes.
    void readFixedBlock(uint32_t count, void* destination);
    // Reads a narrow (tag 1) or UTF-16 (tag 2) text block.
    std::wstring readCString();
    // Reads a block that must hold the four bytes of an integer.
    int32_t readInt32();

    uint32_t position() const { return position_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }

private:
    void appendBytes(const void* bytes, uint32_t count);
    void* readBlock(uint32_t& length, bool insideErrorText);
    std::wstring readCString(bool insideErrorText);

    uint8_t* data_ = nullptr;
    uint32_t position_ = 0;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

using SerializerPtr = std::unique_ptr<vserializer>;
