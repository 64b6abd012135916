#include "svcclient/serializer.h"

#include <cstring>
#include <limits>

#include <windows.h>

#include "core/format.h"
#include "core/strings.h"

namespace {

constexpr uint8_t kNarrowTag = 1;
constexpr uint8_t kWideTag = 2;

}  // namespace

vserializer::vserializer() = default;

vserializer::vserializer(void* data, uint32_t size)
    : data_(static_cast<uint8_t*>(data)), size_(data ? size : 0), capacity_(data ? size : 0)
{
}

vserializer::~vserializer() { std::free(data_); }

void vserializer::appendBytes(const void* bytes, uint32_t count)
{
    if (count == 0)
        return;
    // The 32-bit size cannot describe 4 GiB: such a buffer is as impossible as a failed allocation.
    constexpr uint32_t kLargest = std::numeric_limits<uint32_t>::max() - 15;
    if (size_ > kLargest || count > kLargest - size_)
        throwOutOfMemory();
    const uint32_t needed = size_ + count;
    if (needed > capacity_) {
        const uint32_t grown = (needed + 15) & ~15u;
        void* block = std::realloc(data_, grown);
        if (!block)
            throwOutOfMemory();
        data_ = static_cast<uint8_t*>(block);
        capacity_ = grown;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ = needed;
}

void vserializer::writeBlock(uint32_t size, const void* bytes, bool raw)
{
    if (!raw) {
        uint8_t length[4];
        putUint32le(length, size);
        appendBytes(length, sizeof length);
    }
    appendBytes(bytes, size);
}

void vserializer::writeString(const std::wstring& text)
{
    const std::string bytes = toUtf16le(text);
    // The length is written as a signed 32-bit value: longer texts cannot be framed.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1))
        throwOutOfMemory();
    uint8_t length[4];
    putUint32le(length, static_cast<uint32_t>(bytes.size() + 1));
    appendBytes(length, sizeof length);
    appendBytes(&kWideTag, 1);
    appendBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void vserializer::writeInt32(int32_t value)
{
    uint8_t bytes[4];
    putUint32le(bytes, static_cast<uint32_t>(value));
    writeBlock(sizeof bytes, bytes, false);
}

vserializer& vserializer::append(const vserializer& other)
{
    appendBytes(other.data_, other.size_);
    return *this;
}

const uint8_t* vserializer::data(uint32_t& size) const
{
    size = size_;
    return data_;
}

void vserializer::read(uint32_t count, void* destination)
{
    // Compared against what remains, so that no count can wrap past the end.
    if (count > size_ - position_)
        throw invalidprotocol(L"Unexpected end of data when read from serializer.");
    if (count > 0)
        std::memcpy(destination, data_ + position_, count);
    position_ += count;
}

void* vserializer::readBlock(uint32_t& length) { return readBlock(length, false); }

void* vserializer::readBlock(uint32_t& length, bool insideErrorText)
{
    uint8_t prefix[4];
    read(sizeof prefix, prefix);
    length = getUint32le(prefix);
    if (length == kErrorMarker) {
        // A marker inside the error text is refused outright, so a run of markers costs two reads.
        if (insideErrorText)
            throw invalidprotocol(L"Double exception on read from serializer");
        std::wstring text;
        try {
            text = readCString(true);
        } catch (const vexception&) {
            throw invalidprotocol(L"Double exception on read from serializer");
        }
        // The service's text ends up in logs; a reply may carry up to its 16 MiB limit of it.
        throw vexception(RunTime::clipForLog(text));
    }
    if (length == 0)
        return nullptr;
    // A length from the peer is checked before it can size an allocation.
    if (length > size_ - position_)
        throw invalidprotocol(L"Unexpected end of data when read from serializer.");
    UniqueHeap block(std::malloc(length));
    if (!block)
        throwOutOfMemory();
    read(length, block.get());
    return block.release();
}

void vserializer::readFixedBlock(uint32_t count, void* destination)
{
    uint32_t length = 0;
    UniqueHeap block(readBlock(length));
    if (length != count)
        throw invalidprotocol(L"Invalid size of block");
    if (count > 0)
        std::memcpy(destination, block.get(), count);
}

int32_t vserializer::readInt32()
{
    uint8_t bytes[4];
    readFixedBlock(sizeof bytes, bytes);
    return static_cast<int32_t>(getUint32le(bytes));
}

std::wstring vserializer::readCString() { return readCString(false); }

std::wstring vserializer::readCString(bool insideErrorText)
{
    uint32_t length = 0;
    UniqueHeap block(readBlock(length, insideErrorText));
    if (!block)
        throw invalidprotocol(L"Unexpected end of data when read C-string from serializer.");
    const auto* bytes = static_cast<const uint8_t*>(block.get());
    switch (bytes[0]) {
    case kNarrowTag: return wstr(std::string(reinterpret_cast<const char*>(bytes + 1), length - 1), CP_ACP);
    case kWideTag: return fromUtf16le(bytes + 1, (length - 1) / 2);
    default: throw invalidprotocol(L"Unsupported char size when read C-string from serializer.");
    }
}
