/*
 * Pins down the text helpers: splitting and joining, case mapping, clipping, number and version
 * reading, unique names, the module path and UTF-16 bytes. Many of the tests walk a table with one
 * row per edge case, so a new case usually means a new row. No state is shared between them. The
 * module path is also tested against the platform call itself and, outside Windows, by running a
 * copy of this program from a very deep directory as a child process.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/strings.h"
#include "core/win32_error.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace {

using Pieces = std::vector<std::wstring>;

TEST(Split, PiecesBetweenSeparatorsWithoutEmptyOnes)
{
    struct {
        std::wstring text, separator;
        // False makes each character of the separator a delimiter; true makes the whole string one
        // delimiter. So ",;" cuts "a,b;c" twice when this is false.
        bool whole;
        Pieces expected;
    } cases[] = {
        {L"\\a\\\\b\\", L"\\", false, {L"a", L"b"}},
        {L"", L"\\", false, {}},
        {L"", L"\\\"", true, {}},
        {L"abc", L"\\", false, {L"abc"}},
        {L"abc", L"\\\"", true, {L"abc"}},
        {L"a,b;c", L",;", false, {L"a", L"b", L"c"}},
        // Whole mode splits only at the entire separator, never at one of its characters.
        {L"a\\\"b\\c\"d\\\"", L"\\\"", true, {L"a", L"b\\c\"d"}},
        {L"x--y----z", L"--", true, {L"x", L"y", L"z"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.separator, c.whole), c.expected) << c.whole << " " << testing::PrintToString(c.text);
        // The form with two arguments must behave like whole = false.
        if (!c.whole) {
            EXPECT_EQ(split(c.text, c.separator), c.expected);
        }
    }
}

TEST(Split, EmptyWholeSeparatorEnds)
{
    // An empty string is found at every position without moving forward, so a plain search loop
    // would never end. The text must come back as one piece in both modes.
    EXPECT_EQ(split(L"abc", L"", true), Pieces{L"abc"});
    EXPECT_EQ(split(L"abc", L"", false), Pieces{L"abc"});
}

TEST(Join, FirstCountElementsInSequenceOrder)
{
    const Pieces five{L"a", L"b", L"c", L"d", L"e"};
    // A count of -1 means no limit. Zero gives an empty text, and a count past the end, such as 9
    // for five elements, takes them all.
    EXPECT_EQ(join(Pieces{}, L"\n", -1), L"");
    EXPECT_EQ(join(Pieces{L"only"}, L", ", -1), L"only");
    EXPECT_EQ(join(five, L", ", 2), L"a, b");
    EXPECT_EQ(join(five, L", ", 0), L"");
    EXPECT_EQ(join(five, L"\n", -1), L"a\nb\nc\nd\ne");
    EXPECT_EQ(join(five, L"\n", 9), L"a\nb\nc\nd\ne");
    // The set iterates in sorted order, and join follows the iteration, not the order of
    // insertion.
    EXPECT_EQ(join(std::set<std::wstring>{L"z", L"m", L"a"}, L", ", -1), L"a, m, z");
}

TEST(StriEqual, IgnoresCaseOnly)
{
    EXPECT_TRUE(RunTime::striequal(L"PHP.exe", L"php.EXE"));
    // Case is ignored beyond ASCII too: U+00C9 and U+00E9 are one letter in two cases.
    EXPECT_TRUE(RunTime::striequal(L"\u00C9t\u00E9", L"\u00E9T\u00C9"));
    EXPECT_TRUE(RunTime::striequal(L"", L""));
    // A text that is only the beginning of the other is not equal to it.
    EXPECT_FALSE(RunTime::striequal(L"php.exe", L"php.ex"));
    EXPECT_FALSE(RunTime::striequal(L"perl", L"pearl"));
}

TEST(ToUpper, SystemTableForEachCodeUnit)
{
    EXPECT_EQ(RunTime::toUpper(L"php.exe C:\\Perl\\bin"), L"PHP.EXE C:\\PERL\\BIN");
    // U+00FF shows why a table is needed: its capital is U+0178, while the usual Latin-1 step of
    // 0x20 down would give U+00DF, the sharp s.
    EXPECT_EQ(RunTime::toUpper(L"\u00E9\u00FF\u0444\u03B1"), L"\u00C9\u0178\u0424\u0391");
    // No single upper-case character exists for sharp s; digits and signs stay.
    EXPECT_EQ(RunTime::toUpper(L"stra\u00DFe 42-_"), L"STRA\u00DFE 42-_");
    // Only UTF-16 code units are mapped: a letter beyond the BMP keeps its case.
    EXPECT_EQ(RunTime::toUpper(L"\U00010428"), L"\U00010428");
}

TEST(ClipForLog, KeepsShortTextAndCountsWhatItCuts)
{
    EXPECT_EQ(RunTime::clipForLog(L"abc", 3), L"abc");
    // The limit applies to the text that is kept; the note about the cut comes on top, so the
    // result can be longer than the limit.
    EXPECT_EQ(RunTime::clipForLog(L"abcdef", 3), L"abc... (3 more characters)");
    // Without a second argument the limit is kLogValueLimit, and a text of exactly that length is
    // not cut.
    EXPECT_EQ(RunTime::clipForLog(std::wstring(RunTime::kLogValueLimit, L'x')).size(), RunTime::kLogValueLimit);
    // A cut never leaves the first half of a surrogate pair behind.
    EXPECT_EQ(RunTime::clipForLog(std::wstring(L"ab") + wchar_t(0xD83D) + wchar_t(0xDE00), 3),
              L"ab... (2 more characters)");
}

TEST(ScanDecimal, BlanksSignDigitsAndTheLimit)
{
    struct {
        const wchar_t* text;
        // Largest magnitude the caller accepts. Anything above it is reported as limit + 1, so one
        // comparison finds an overflow.
        uint64_t limit;
        // Index just past the last digit, or 0 without digits. In "  -7x" two blanks, the sign and
        // one digit give 4.
        size_t end;
        // Set as soon as a minus is read, even when no digits follow: "  -" gives true with an end
        // of 0.
        bool negative;
        bool hasDigits;
        // Being 64 bits wide, it can hold one more than the largest 32-bit value, 0x100000000.
        uint64_t magnitude;
    } cases[] = {
        {L"42", 100, 2, false, true, 42},
        {L"  -7x", 100, 4, true, true, 7},
        {L"+0009", 100, 5, false, true, 9},
        // Past the limit the magnitude stays one above it, however many digits follow.
        {L"101", 100, 3, false, true, 101},
        {L"99999999999999999999999", 100, 23, false, true, 101},
        {L"4294967295", 0xFFFFFFFFull, 10, false, true, 0xFFFFFFFFull},
        {L"4294967296", 0xFFFFFFFFull, 10, false, true, 0x100000000ull},
        // No digits: nothing read, whatever stood before.
        {L"", 100, 0, false, false, 0},
        {L"  -", 100, 0, true, false, 0},
        {L"x1", 100, 0, false, false, 0},
        {L"- 1", 100, 0, true, false, 0},
        // Blanks are the C library's: a vertical tab is one.
        {L"\v5", 100, 2, false, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::narrow(c.text));
        const DecimalScan scan = scanDecimal(c.text, c.limit);
        EXPECT_EQ(scan.end, c.end);
        EXPECT_EQ(scan.negative, c.negative);
        EXPECT_EQ(scan.hasDigits, c.hasDigits);
        EXPECT_EQ(scan.magnitude, c.magnitude);
    }
}

TEST(CompareVersions, FieldByFieldAsWcstolReadsThem)
{
    // Fields compare as numbers, so 9 comes before 10. A missing field ranks below a present one,
    // even a zero: "10.70" is less than "10.70.0". Text after the digits is ignored, a field
    // without digits counts as 0, and values outside the 32-bit signed range are held at its ends,
    // which makes 99999999999 equal to 2147483647.
    struct {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    } cases[] = {
        {L"10.70.1", L"10.70", 1},
        {L"10.70", L"10.70.1", -1},
        {L"10.70", L"10.70.0", -1},
        {L"10.70.0", L"10.70", 1},
        {L"10.070", L"10.70", 0},
        {L"10.70", L"10.70", 0},
        {L"5.7.44-log", L"5.7.44", 0},
        {L"5.7.44-log", L"5.7.45", -1},
        {L"5.7.44-log", L"4.1", 1},
        {L"10.x", L"10.0", 0},
        {L"", L"", 0},
        {L"", L"1", -1},
        {L"1", L"", 1},
        {L"abc", L"0", 0},
        {L"9", L"10", -1},
        {L" 7.1", L"7.1", 0},
        {L"-1", L"0", -1},
        {L"99999999999", L"2147483647", 0},
        {L"1.99999999999", L"1.2147483648", 0},
        {L"-99999999999", L"-2147483648", 0},
        {L"2147483646", L"99999999999", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << "'" << testing::PrintToString(std::wstring(c.a)) << "' vs '"
                                                         << testing::PrintToString(std::wstring(c.b)) << "'";
}

bool isUuidText(const std::wstring& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The hyphens close groups of 8, 4, 4 and 4 digits and leave 12 at the end: 32 digits and
        // 4 hyphens make 36.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != L'-' : !iswxdigit(static_cast<wint_t>(text[i])))
            return false;
    }
    return true;
}

TEST(UniqueName, TwoCallsGiveTwoDifferentUuidTexts)
{
    // Both ways of making a name must give the same text form and must not repeat between two
    // calls.
    for (bool random : {false, true}) {
        const std::wstring first = RunTime::uniqueName(random);
        const std::wstring second = RunTime::uniqueName(random);
        EXPECT_TRUE(isUuidText(first)) << testing::PrintToString(first);
        EXPECT_TRUE(isUuidText(second)) << testing::PrintToString(second);
        EXPECT_NE(first, second);
    }
}

std::wstring fileNameOf(const std::string& path)
{
    // Either slash may end the directory part, since the path can be a Linux or a Windows one.
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Widens byte by byte, which is right only for an ASCII file name.
    return std::wstring(name.begin(), name.end());
}

TEST(ModuleName, RunningProgramsFullPath)
{
    const std::wstring path = moduleName(nullptr);
    const std::wstring name = fileNameOf(testsupport::selfPath());
    // Stops the test unless the path is longer than the name; otherwise the start position below
    // would wrap around, as sizes are unsigned.
    ASSERT_GT(path.size(), name.size());
    // The backslash is part of the comparison, so a longer file name that merely ends the same way
    // does not pass.
    EXPECT_EQ(path.substr(path.size() - name.size() - 1), L"\\" + name);
    EXPECT_EQ(path[1], L':') << "a drive-letter path";
}

// moduleName relies on this: a path that does not fit comes back cut, with the full buffer
// size as its length and ERROR_INSUFFICIENT_BUFFER as the last error (whether the cut text is
// terminated differs between system versions).
TEST(ModuleName, PlatformReportsACutPathByFullLengthAndError122)
{
    wchar_t buffer[4];
    // Cleared first, so that the code checked below can only come from the call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

#ifndef _WIN32
// Windows cannot start a program whose path exceeds MAX_PATH, so only the Linux build can run
// the product code on such a path.
TEST(ModuleName, PathLongerThanTheBufferIsInsufficientBufferNotACutPath)
{
    // Must stay equal to this test's own suite and name, because the parent asks the child to run
    // this same test.
    const std::string self = "ModuleName.PathLongerThanTheBufferIsInsufficientBufferNotACutPath";
    if (testsupport::isChildTest(self)) {
        if (const auto e = testsupport::thrown<VInsufficientBufferException>([] { moduleName(nullptr); })) {
            EXPECT_EQ(e->code, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_EQ(e->trace.front().function, "moduleName");
        }
        // Ends the child here; going on, it would copy and start the program again.
        return;
    }

    // A copy of this program in a directory deep enough that its path exceeds MAX_PATH characters.
    testsupport::TempDir dir;
    std::filesystem::path deep(dir.path());
    // Adds directories until the path has at least 260 + 20 = 280 characters. The file name only
    // makes it longer, and names of 40 characters stay well below the file system's limit for one
    // name.
    while (deep.string().size() < MAX_PATH + 20)
        deep /= std::string(40, 'd');
    std::filesystem::create_directories(deep);
    const std::filesystem::path copy = deep / std::filesystem::path(testsupport::selfPath()).filename();
    std::filesystem::copy_file(testsupport::selfPath(), copy);

    // An exit code of 0 means that the child's own expectations held.
    EXPECT_EQ(testsupport::runChildTestOf(copy.string(), self), 0);
}
#endif

TEST(BoolAndSpace, Texts)
{
    EXPECT_EQ(boolToString(true), L"true");
    EXPECT_EQ(boolToString(false), L"false");
    for (char c : std::string(" \t\n\v\f\r"))
        EXPECT_TRUE(isSpace(c)) << int(c);
    // The explicit length keeps the null character in the string, so it is tested as a non-blank
    // as well.
    for (char c : std::string("a0_\0", 4))
        EXPECT_FALSE(isSpace(c)) << int(c);
    for (wchar_t c : std::wstring(L" \t\n\v\f\r"))
        EXPECT_TRUE(isSpaceW(c)) << int(c);
    for (wchar_t c : std::wstring(L"a0_\0", 4))
        EXPECT_FALSE(isSpaceW(c)) << int(c);
}

TEST(Utf16le, OneRuleForEveryTextInAndOut)
{
    const std::wstring loneHigh(1, static_cast<wchar_t>(0xD800));
    const std::wstring loneLow(1, static_cast<wchar_t>(0xDC00));
    struct Case {
        const char* name;
        std::wstring text;
        // Expected bytes with zeros in them are given with their length, since a plain literal
        // would end at the first zero.
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty", L"", ""},
        {"inside the BMP", L"a\u00e9\u20ac", std::string("a\0\xE9\0\xAC\x20", 6)},
        {"pair", L"\U0001F600", std::string("\x3D\xD8\x00\xDE", 4)},
        // Lone surrogates pass through both ways, as Windows text does.
        {"lone high surrogate", L"a" + loneHigh + L"b",
         std::string("a\0\x00\xD8"
                     "b\0",
                     6)},
        {"lone low surrogate", loneLow, std::string("\x00\xDC", 2)},
        {"low before high", loneLow + loneHigh, std::string("\x00\xDC\x00\xD8", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toUtf16le(c.text), c.bytes);
        // The second argument counts 16-bit units, not bytes, hence the division by 2.
        EXPECT_EQ(fromUtf16le(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size() / 2), c.text);
    }
    // Compiled in only where wchar_t has 32 bits. 0x110000 is one past the last Unicode code
    // point, and U+FFFD is written as FD FF.
    if constexpr (sizeof(wchar_t) == 4) {
        // Values no UTF-16 text can hold become the replacement character.
        EXPECT_EQ(toUtf16le(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xFD\xFF");
    }
}

TEST(Utf16le, LittleEndianWords)
{
    uint8_t bytes[4] = {};
    putUint32le(bytes, 0x12345678);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 4), "\x78\x56\x34\x12");
    EXPECT_EQ(getUint32le(bytes), 0x12345678u);
    // The top byte has its high bit set, which would show up a sign extension while the bytes are
    // put together.
    const uint8_t high[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(getUint32le(high), 0xFFFFFFFEu);
}

}  // namespace
