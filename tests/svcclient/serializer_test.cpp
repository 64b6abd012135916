/*
 * Checks the byte format of vserializer from both sides: writer tests compare its output with
 * literal bytes, and reader tests feed it literal bytes and compare the values or the exceptions.
 * A block is a little-endian 32-bit length and that many bytes; a C-string is a block whose first
 * byte is a tag, 1 for narrow text and 2 for UTF-16LE. The length FF FF FF FF is a marker instead:
 * a C-string with the peer's error text follows, and the read throws that text. The helpers turn a
 * writer's output into bytes, bytes into a reader, and a thrown exception into a value to compare.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "svcclient/serializer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so the result stays valid when the serializer is written to again or destroyed.
// For one that holds nothing, data() gives null and the range is empty, which yields an empty
// vector.
Bytes written(const vserializer& s)
{
    uint32_t size = 0;
    const uint8_t* data = s.data(size);
    return Bytes(data, data + size);
}

// A reader over a C-heap copy of the bytes, as the channel hands replies over.
SerializerPtr readerOver(const Bytes& bytes)
{
    void* block = nullptr;
    // Empty input becomes a null block of size 0, which also keeps memcpy away from the null
    // pointer an empty vector may return.
    if (!bytes.empty()) {
        block = std::malloc(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
    }
    return std::make_unique<vserializer>(block, static_cast<uint32_t>(bytes.size()));
}

// The message of the exception a read throws, with whether it was an invalidprotocol.
struct Failure {
    std::wstring message;
    bool invalidProtocol = false;
    // Stays false when the action returns normally, which tells "no exception" from an exception
    // with an empty message.
    bool threw = false;
};

// The invalidprotocol handler stands before the vexception one so that the flag can tell malformed
// data from an error the peer reported. Both must arrive with an empty trace: the serializer adds
// no record of its own. Exceptions of other types pass through to the test.
Failure failureOf(const std::function<void()>& action)
{
    Failure f;
    try {
        action();
    } catch (const vserializer::invalidprotocol& e) {
        // The braces fill the fields in order: message, invalidProtocol, threw.
        f = {e.message, true, true};
        EXPECT_TRUE(e.trace.empty());
    } catch (const vexception& e) {
        f = {e.message, false, true};
        EXPECT_TRUE(e.trace.empty());
    }
    return f;
}

// The bytes ran out, either inside a length or in the data it announces.
const std::wstring kEndOfData = L"Unexpected end of data when read from serializer.";
// A string block of length 0, which has no room even for the tag.
const std::wstring kEmptyCString = L"Unexpected end of data when read C-string from serializer.";
const std::wstring kBadTag = L"Unsupported char size when read C-string from serializer.";
// The text behind an error marker could not itself be read.
const std::wstring kDouble = L"Double exception on read from serializer";
const std::wstring kBadSize = L"Invalid size of block";

TEST(SerializerWriter, WritesTheWireItems)
{
    const int32_t kind = 42;
    struct Case {
        const char* name;
        std::function<void(vserializer&)> write;
        // A string's length counts the tag: "ab" gives 1 + 2 * 2 = 5. U+1F600 goes out as its
        // surrogates D83D DE00, so as 3D D8 00 DE, and a lone surrogate passes unchanged. With
        // true as the last argument, writeBlock leaves the length out.
        Bytes expected;
    } cases[] = {
        {"empty string", [](vserializer& s) { s.writeString(L""); }, {0x01, 0, 0, 0, 0x02}},
        {"ascii", [](vserializer& s) { s.writeString(L"ab"); }, {0x05, 0, 0, 0, 0x02, 0x61, 0, 0x62, 0}},
        {"inside the BMP",
         [](vserializer& s) { s.writeString(L"\u00e9\u20ac"); },
         {0x05, 0, 0, 0, 0x02, 0xE9, 0x00, 0xAC, 0x20}},
        {"outside the BMP",
         [](vserializer& s) { s.writeString(L"\U0001F600"); },
         {0x05, 0, 0, 0, 0x02, 0x3D, 0xD8, 0x00, 0xDE}},
        {"lone surrogate",
         [](vserializer& s) { s.writeString(std::wstring(1, static_cast<wchar_t>(0xD800))); },
         {0x03, 0, 0, 0, 0x02, 0x00, 0xD8}},
        {"empty block", [](vserializer& s) { s.writeBlock(0, "x", false); }, {0, 0, 0, 0}},
        {"empty raw bytes", [](vserializer& s) { s.writeBlock(0, "x", true); }, {}},
        {"block", [](vserializer& s) { s.writeBlock(3, "xyz", false); }, {0x03, 0, 0, 0, 'x', 'y', 'z'}},
        {"raw bytes", [](vserializer& s) { s.writeBlock(3, "xyz", true); }, {'x', 'y', 'z'}},
        {"integer block", [&](vserializer& s) { s.writeBlock(4, &kind, false); }, {0x04, 0, 0, 0, 0x2A, 0, 0, 0}},
        {"negative integer", [](vserializer& s) { s.writeInt32(-2); }, {0x04, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        vserializer s;
        c.write(s);
        EXPECT_EQ(written(s), c.expected) << c.name;
    }
}

TEST(SerializerWriter, GrowsToMultiplesOfSixteen)
{
    vserializer s;
    // Appending nothing allocates nothing, so a null source is accepted and data() stays null.
    s.writeBlock(0, nullptr, true);
    EXPECT_EQ(s.capacity(), 0u);
    uint32_t unused = 0;
    EXPECT_EQ(s.data(unused), nullptr);

    const char sixteen[16] = {};
    s.writeBlock(16, sixteen, false);
    // Four bytes of length and 16 of data make 20, rounded up to a capacity of 32.
    EXPECT_EQ(s.size(), 20u);
    EXPECT_EQ(s.capacity(), 32u);

    struct Step {
        uint32_t append;
        // Sizes run 32, 33, 48 and 49 from the 20 bytes already there. A size that fills the
        // capacity exactly does not grow it; one byte more adds 16.
        uint32_t capacity;
    } steps[] = {{12, 32}, {1, 48}, {15, 48}, {1, 64}};
    const char bytes[16] = {};
    for (const Step& step : steps) {
        s.writeBlock(step.append, bytes, true);
        EXPECT_EQ(s.capacity(), step.capacity) << "size " << s.size();
    }
}

TEST(SerializerWriter, AppendCopiesAllWrittenBytes)
{
    vserializer target;
    target.writeString(L"a");
    const Bytes before = written(target);

    vserializer empty;
    target.append(empty);
    EXPECT_EQ(written(target), before);

    auto other = readerOver({0x01, 0, 0, 0, 0x02, 0xAA});
    other->readCString();  // moves the read position; append ignores it
    target.append(*other);
    Bytes expected = before;
    // All six bytes arrive: the five already read and the 0xAA after them.
    expected.insert(expected.end(), {0x01, 0, 0, 0, 0x02, 0xAA});
    EXPECT_EQ(written(target), expected);
}

TEST(SerializerReader, ReadsCStrings)
{
    // The length decides where a text ends, not a zero byte, hence the explicit count of 3 for the
    // expected text. In the odd case a length of 2 covers the tag and half a UTF-16 unit, and that
    // half is dropped.
    struct Case {
        const char* name;
        Bytes input;
        std::wstring expected;
    } cases[] = {
        {"narrow", {0x04, 0, 0, 0, 0x01, 'a', 'b', 'c'}, L"abc"},
        {"narrow with a zero inside", {0x04, 0, 0, 0, 0x01, 'a', 0, 'b'}, std::wstring(L"a\0b", 3)},
        {"empty wide", {0x01, 0, 0, 0, 0x02}, L""},
        {"odd last byte ignored", {0x02, 0, 0, 0, 0x02, 0x41}, L""},
        {"wide", {0x05, 0, 0, 0, 0x02, 'x', 0, 'y', 0}, L"xy"},
        {"wide inside the BMP", {0x05, 0, 0, 0, 0x02, 0xE9, 0x00, 0xAC, 0x20}, L"\u00e9\u20ac"},
        {"wide outside the BMP", {0x05, 0, 0, 0, 0x02, 0x3D, 0xD8, 0x00, 0xDE}, L"\U0001F600"},
    };
    for (const Case& c : cases) {
        auto reader = readerOver(c.input);
        EXPECT_EQ(reader->readCString(), c.expected) << c.name;
    }
}

TEST(SerializerReader, WrittenStringsReadBack)
{
    const std::wstring texts[] = {L"", L"PRODUCT_ROOT_D", L"C:\\Panel\\\u00e9\u4e2d", L"\U0001F600 and \U00010348",
                                  L"a" + std::wstring(1, static_cast<wchar_t>(0xDC00)) + L"b"};
    for (const std::wstring& text : texts) {
        vserializer writer;
        writer.writeString(text);
        auto reader = readerOver(written(writer));
        EXPECT_EQ(reader->readCString(), text);
        // Nothing may be left over, or the next item would be read from the wrong place.
        EXPECT_EQ(reader->position(), reader->size());
    }
}

TEST(SerializerReader, RefusesMalformedInput)
{
    // The text behind the first marker is itself a marker, and so on 100000 times. The read has to
    // end in kDouble; one nested call for each marker would go very deep into the stack.
    Bytes markerRun;
    for (int i = 0; i < 100000; ++i)
        markerRun.insert(markerRun.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    // The huge length, 0xFFFFFFFE, is one below the marker and so counts as a plain length that
    // the input cannot fill. Only the readable peer error comes as a plain vexception; the other
    // rows are protocol errors.
    struct Case {
        const char* name;
        Bytes input;
        std::wstring message;
        bool invalidProtocol;
    } cases[] = {
        {"empty block", {0, 0, 0, 0}, kEmptyCString, true},
        {"unknown tag", {0x01, 0, 0, 0, 0x07}, kBadTag, true},
        {"nothing at all", {}, kEndOfData, true},
        {"truncated length", {0x05, 0, 0}, kEndOfData, true},
        {"truncated data", {0x0A, 0, 0, 0, 0x02, 'a', 0}, kEndOfData, true},
        {"huge length", {0xFE, 0xFF, 0xFF, 0xFF, 0x02, 'a', 0}, kEndOfData, true},
        {"peer error", {0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0, 0, 0, 0x02, 'x', 0, 'y', 0}, L"xy", false},
        {"marker without text", {0xFF, 0xFF, 0xFF, 0xFF}, kDouble, true},
        {"marker with a bad text", {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x09}, kDouble, true},
        {"long run of markers", markerRun, kDouble, true},
    };
    for (const Case& c : cases) {
        auto reader = readerOver(c.input);
        Failure f = failureOf([&] { reader->readCString(); });
        ASSERT_TRUE(f.threw) << c.name;
        EXPECT_EQ(f.message, c.message) << c.name;
        EXPECT_EQ(f.invalidProtocol, c.invalidProtocol) << c.name;
    }
}

// The service's error text reaches logs and error texts; a huge one is clipped there.
TEST(SerializerReader, HugeServiceErrorIsClipped)
{
    constexpr uint32_t kChars = 1024 * 1024;
    Bytes input = {0xFF, 0xFF, 0xFF, 0xFF};
    input.resize(input.size() + 4);
    // Fills the four bytes the resize has just added after the marker. The length is one more than
    // the characters because it includes the tag.
    putUint32le(&input[4], kChars + 1);
    input.push_back(0x01);
    input.resize(input.size() + kChars, 'x');
    Failure f = failureOf([&] { readerOver(input)->readCString(); });
    ASSERT_TRUE(f.threw);
    EXPECT_FALSE(f.invalidProtocol);
    EXPECT_EQ(f.message, std::wstring(RunTime::kLogValueLimit, L'x') + L"... (" +
                             std::to_wstring(kChars - RunTime::kLogValueLimit) + L" more characters)");
}

TEST(SerializerReader, ReadBlockHandsOutACopy)
{
    // Three blocks: an empty one, "abc", and one that announces 2 bytes where a single one is
    // left.
    auto reader = readerOver({0, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b', 'c', 0x02, 0, 0, 0, 'z'});
    // Starts at a value other than 0, so the check below proves that readBlock sets it for an
    // empty block.
    uint32_t length = 99;
    EXPECT_EQ(reader->readBlock(length), nullptr);
    EXPECT_EQ(length, 0u);

    // The caller owns the returned copy; UniqueHeap releases it.
    UniqueHeap block(reader->readBlock(length));
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(block.get()), length), "abc");

    // A block whose bytes fall short leaves the position just after its length.
    Failure f = failureOf([&] { UniqueHeap ignored(reader->readBlock(length)); });
    EXPECT_EQ(f.message, kEndOfData);
    // 4 for the empty block, 4 + 3 for "abc" and 4 for the last length make 15 of the 16 bytes.
    EXPECT_EQ(reader->position(), 15u);
}

TEST(SerializerReader, FixedBlockMustHaveTheExpectedSize)
{
    int32_t value = 0;
    readerOver({0x04, 0, 0, 0, 0x2A, 0, 0, 0})->readFixedBlock(4, &value);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(readerOver({0x04, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF})->readInt32(), -2);
    // Both announced bytes are present, so it is the length of 2 instead of 4 that is refused.
    EXPECT_EQ(failureOf([] { readerOver({0x02, 0, 0, 0, 1, 2})->readInt32(); }).message, kBadSize);

    // A wrong length is reported as such even when its data is complete, a right length with
    // missing data as the end of data, and a marker as the peer's own text.
    struct Case {
        Bytes input;
        std::wstring message;
    } cases[] = {
        {{0x08, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, kBadSize},
        {{0, 0, 0, 0}, kBadSize},
        {{0x04, 0, 0, 0, 1, 2}, kEndOfData},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0, 0, 0x01, 'n', 'o'}, L"no"},
    };
    for (const Case& c : cases) {
        auto reader = readerOver(c.input);
        EXPECT_EQ(failureOf([&] { reader->readFixedBlock(4, &value); }).message, c.message);
    }
}

TEST(SerializerReader, CountsNearTheLimitNeverReadPastTheEnd)
{
    auto reader = readerOver({1, 2, 3, 4, 5, 6, 7, 8});
    uint8_t first[6];
    reader->read(6, first);
    uint8_t sink[8] = {};
    // Two bytes are left, so 3 is the smallest count that must fail. The large ones catch a check
    // that adds in 32 bits: 6 + 0xFFFFFFFA wraps to 0 and would look as if it fitted.
    for (uint32_t count : {3u, 0xFFFFFFFFu, 0xFFFFFFFAu, 0x80000000u}) {
        EXPECT_EQ(failureOf([&] { reader->read(count, sink); }).message, kEndOfData) << count;
        // A refused read does not move the position, so the last two bytes can still be read
        // below.
        EXPECT_EQ(reader->position(), 6u);
    }
    reader->read(2, sink);
    EXPECT_EQ(sink[1], 8);
}

TEST(SerializerReader, EmptyReplyHasNothingToRead)
{
    vserializer reader(nullptr, 0);
    EXPECT_EQ(failureOf([&] { reader.readCString(); }).message, kEndOfData);
}

}  // namespace
