// Small text operations shared across the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

// Non-empty pieces between separators: the whole separator string when whole is set,
// otherwise any one of its characters.
std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separator, bool whole);
std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separators);

// The first count elements joined by the separator; a negative count takes all.
std::wstring join(const std::vector<std::wstring>& items, const std::wstring& separator, int count = -1);
std::wstring join(const std::set<std::wstring>& items, const std::wstring& separator, int count = -1);

namespace RunTime {

bool striequal(const std::wstring& a, const std::wstring& b);
std::wstring toUpper(const std::wstring& text);
// What a log line or an error text shows of a value that came from outside (a peer's reply, a
// statement, a field): at most limit characters, then the count of what was cut, so that a
// hostile or huge value cannot flood a log. The value itself is never changed.
constexpr size_t kLogValueLimit = 4096;
std::wstring clipForLog(const std::wstring& text, size_t limit = kLogValueLimit);
// A new UUID as 36 characters without braces; sequential unless random is asked for.
std::wstring uniqueName(bool random);

}  // namespace RunTime

// The leading decimal of a text as the C library's conversions read it: blanks (`isSpaceW`), an
// optional sign, then digits up to the first other character. The magnitude stops at
// limit + 1, so anything beyond the limit reads as limit + 1 whatever its length; each caller keeps
// its own rule for blanks, a missing number and a number out of range.
struct DecimalScan {
    size_t end = 0;  // where the digits end; 0 when there are none
    bool negative = false;
    bool hasDigits = false;
    uint64_t magnitude = 0;
};
DecimalScan scanDecimal(std::wstring_view text, uint64_t limit);

// Orders dotted version numbers field by field: -1, 0 or 1.
int compareVersions(const std::wstring& a, const std::wstring& b);
std::wstring boolToString(bool value);
// Full path of a module; null for the running program.
std::wstring moduleName(HMODULE module);
bool isSpace(char c);
bool isSpaceW(wchar_t c);
// Decimal, without leading zeros.
std::wstring intToWString(int32_t value);

// UTF-16LE, the form of every wide text that goes into a file or onto the wire, whatever the
// width of wchar_t. The rule for text that is not well-formed: each wchar_t below U+10000 is
// one code unit as it stands, lone surrogates included, so text from Windows passes through
// unchanged; U+10000 to U+10FFFF become a surrogate pair; a value above U+10FFFF (possible only
// where wchar_t is 32 bits) is written as U+FFFD.
void appendUtf16le(std::string& bytes, const std::wstring& text);
std::string toUtf16le(const std::wstring& text);
// The reverse for count code units: where wchar_t is 32 bits a high surrogate followed by a low
// one becomes one character; every other unit, lone surrogates included, stays as it came.
std::wstring fromUtf16le(const uint8_t* bytes, size_t count);

// Little-endian 32-bit values in byte buffers.
void putUint32le(uint8_t* out, uint32_t value);
uint32_t getUint32le(const uint8_t* in);
