/*
 * Splits, joins, scans, compares and converts text, and wraps the Windows calls for
 * case-insensitive comparison, upper-casing, UUIDs and module paths. The functions keep no state
 * of their own between calls, and the wrappers throw when the system call fails. scanDecimal reads
 * numbers with a cap, and compareVersions uses it through readVersionField to walk two version
 * texts in step. The UTF-16LE conversions go through single code units, so their byte layout
 * depends neither on the machine's byte order nor on the width of wchar_t.
 */
#include "core/strings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cwctype>

#include <rpc.h>

#include "core/format.h"
#include "core/ntdll.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

// The separator goes in front of each item but the first, so none trails. A count of 0 gives an
// empty text and one beyond the size takes everything: a, b, c with "-" and count 2 gives "a-b". A
// set is joined in its sorted order.
template <typename Sequence>
std::wstring joinSequence(const Sequence& items, const std::wstring& separator, int count)
{
    std::wstring result;
    int taken = 0;
    for (const auto& item : items) {
        if (count >= 0 && taken == count)
            break;
        if (taken > 0)
            result += separator;
        result += item;
        ++taken;
    }
    return result;
}

// Reads a decimal number as wcstol does, saturating at the 32-bit range whatever the size of long.
int32_t readVersionField(const wchar_t*& p)
{
    // The limit is 2147483648, the magnitude of INT32_MIN, so -2147483648 is read exactly.
    // Anything longer comes back as 2147483649 and is clamped below according to its sign.
    const DecimalScan scan = scanDecimal(p, uint64_t{INT32_MAX} + 1);
    if (!scan.hasDigits)
        return 0;  // nothing read, position unchanged
    p += scan.end;
    if (scan.negative)
        return static_cast<int32_t>(std::max(-static_cast<int64_t>(scan.magnitude), int64_t{INT32_MIN}));
    return scan.magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(scan.magnitude);
}

}  // namespace

std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separator, bool whole)
{
    std::vector<std::wstring> pieces;
    // An empty separator would be found at every position without moving on, and the loop would
    // not end. The form that takes single characters needs no such case: an empty set matches
    // nothing.
    if (whole && separator.empty()) {
        if (!text.empty())
            pieces.push_back(text);
        return pieces;
    }
    size_t position = 0;
    for (;;) {
        size_t found = whole ? text.find(separator, position) : text.find_first_of(separator, position);
        size_t end = found == std::wstring::npos ? text.size() : found;
        // Adjacent, leading and trailing separators leave empty pieces, which are dropped: "a,,b,"
        // split at "," gives "a" and "b".
        if (end > position)
            pieces.push_back(text.substr(position, end - position));
        if (found == std::wstring::npos)
            break;
        position = found + (whole ? separator.size() : 1);
    }
    return pieces;
}

std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separators)
{
    return split(text, separators, false);
}

std::wstring join(const std::vector<std::wstring>& items, const std::wstring& separator, int count)
{
    return joinSequence(items, separator, count);
}

std::wstring join(const std::set<std::wstring>& items, const std::wstring& separator, int count)
{
    return joinSequence(items, separator, count);
}

DecimalScan scanDecimal(std::wstring_view text, uint64_t limit)
{
    DecimalScan scan;
    size_t at = 0;
    while (at < text.size() && isSpaceW(text[at]))
        ++at;
    // A sign without digits still sets negative, while end stays 0, so callers have to test
    // hasDigits first.
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-'))
        scan.negative = text[at++] == L'-';
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        scan.hasDigits = true;
        // Once the cap is reached further digits are consumed but not added, so end still passes
        // the whole number: "1234" with limit 99 gives magnitude 100 and end 4. The limit must be
        // small enough for limit * 10 + 9 to fit in 64 bits.
        if (scan.magnitude <= limit)
            scan.magnitude = std::min<uint64_t>(scan.magnitude * 10 + (text[at] - L'0'), limit + 1);
        scan.end = at + 1;
    }
    return scan;
}

namespace RunTime {

bool striequal(const std::wstring& a, const std::wstring& b)
{
    // Explicit lengths make embedded zeros part of the comparison. The rules are those of the
    // user's locale, so the outcome can differ between users.
    int result = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()));
    if (result == 0)
        THROW_LAST_ERROR(formatString(L"Unable to compare strings (%s) with (%s)", a, b), "RunTime::striequal", 1304);
    return result == CSTR_EQUAL;
}

std::wstring clipForLog(const std::wstring& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t kept = limit;
    // Never end on the first half of a surrogate pair (wchar_t is UTF-16 on Windows).
    if (kept > 0 && text[kept - 1] >= 0xD800 && text[kept - 1] <= 0xDBFF)
        --kept;
    // The note comes on top of the limit: 10 characters with limit 4 give the first 4 and "... (6
    // more characters)". If a surrogate pair was spared, one more is counted as cut.
    return text.substr(0, kept) + L"... (" + std::to_wstring(text.size() - kept) + L" more characters)";
}

std::wstring toUpper(const std::wstring& text)
{
    if (!ntdll::RtlUpcaseUnicodeChar)
        THROW_WIN32(ERROR_PROC_NOT_FOUND, L"RtlUpcaseUnicodeChar", "RunTime::toUpper", 113);
    std::wstring result = text;
    for (auto& c : result) {
        // The system table maps UTF-16 code units; characters beyond them have no mapping there.
        if ((static_cast<uint32_t>(c) >> 16) != 0)
            continue;
        // One unit is replaced by one unit, so the text keeps its length.
        c = static_cast<wchar_t>(ntdll::RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
    }
    return result;
}

std::wstring uniqueName(bool random)
{
    UUID uuid;
    RPC_STATUS status = random ? UuidCreate(&uuid) : UuidCreateSequential(&uuid);
    // An identifier unique to this machine serves as well.
    if (status == RPC_S_UUID_LOCAL_ONLY)
        status = RPC_S_OK;
    THROW_IF_WIN32_ERROR(status, L"Unable to create GUID", "RunTime::uniqueName", 311);
    UniqueRpcString text;
    THROW_IF_WIN32_ERROR(UuidToStringW(&uuid, text.put()), L"Unable to create GUID", "RunTime::uniqueName", 316);
    // The returned string is a copy made before text frees the RPC buffer.
    return reinterpret_cast<const wchar_t*>(text.get());
}

}  // namespace RunTime

// Fields compare as numbers, so "1.2" comes before "1.10". When all shared fields are equal the
// text with more fields is greater, even if they are zero: "1.2" is below "1.2.0". An empty field
// reads as 0, and the comparison ends at the first field that neither side follows with a dot, so
// "1.2b" equals "1.2".
int compareVersions(const std::wstring& a, const std::wstring& b)
{
    const wchar_t* pa = a.c_str();
    const wchar_t* pb = b.c_str();
    for (;;) {
        int32_t va = readVersionField(pa);
        int32_t vb = readVersionField(pb);
        if (va < vb)
            return -1;
        if (va > vb)
            return 1;
        bool dotA = *pa == L'.';
        bool dotB = *pb == L'.';
        if (!dotA && !dotB)
            return 0;
        if (!dotA)
            return -1;
        if (!dotB)
            return 1;
        ++pa;
        ++pb;
    }
}

std::wstring boolToString(bool value) { return value ? L"true" : L"false"; }

std::wstring moduleName(HMODULE module)
{
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH + 1);
    if (length == 0)
        THROW_LAST_ERROR(L"GetModuleFileName", "moduleName", 131);
    // A path that filled the buffer was cut: hand out no other path than the real one.
    if (length >= MAX_PATH + 1)
        THROW_WIN32(ERROR_INSUFFICIENT_BUFFER, L"GetModuleFileName", "moduleName", 131);
    return std::wstring(buffer, length);
}

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 0x7F can be.
bool isSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool isSpaceW(wchar_t c) { return iswspace(static_cast<wint_t>(c)) != 0; }

std::wstring intToWString(int32_t value) { return std::to_wstring(value); }
namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Low byte first: 0x1234 is appended as 0x34, 0x12.
void appendUnit(std::string& bytes, uint32_t unit)
{
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>((unit >> 8) & 0xFF);
}

uint32_t unitAt(const uint8_t* bytes, size_t index)
{
    return bytes[2 * index] | (static_cast<uint32_t>(bytes[2 * index + 1]) << 8);
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

void appendUtf16le(std::string& bytes, const std::wstring& text)
{
    bytes.reserve(bytes.size() + 2 * text.size());
    for (wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        if (code <= 0xFFFF) {
            appendUnit(bytes, code);
        } else if (code <= 0x10FFFF) {
            // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten
            // bits, 0x200, give 0xDE00.
            appendUnit(bytes, 0xD800 + ((code - 0x10000) >> 10));
            appendUnit(bytes, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            appendUnit(bytes, kReplacementCharacter);
        }
    }
}

std::string toUtf16le(const std::wstring& text)
{
    std::string bytes;
    appendUtf16le(bytes, text);
    return bytes;
}

std::wstring fromUtf16le(const uint8_t* bytes, size_t count)
{
    std::wstring text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = unitAt(bytes, i);
        if constexpr (sizeof(wchar_t) > 2) {
            // Zero stands for no next unit. It is not a low surrogate, so a high surrogate at the
            // very end is kept alone.
            const uint32_t next = i + 1 < count ? unitAt(bytes, i + 1) : 0;
            if (isHighSurrogate(unit) && isLowSurrogate(next)) {
                text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
                // The low half has been used up, so it must not be read again as a unit of its
                // own.
                ++i;
                continue;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

void putUint32le(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getUint32le(const uint8_t* in)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would reach the sign bit.
    return in[0] | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}
