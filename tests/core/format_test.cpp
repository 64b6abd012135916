/*
 * Checks printf-style wide formatting and the conversion of text between wide strings and bytes,
 * mostly as tables of cases run by a loop. A formatting case wraps its call in a std::function, so
 * calls with different argument types fit one table and run only inside the loop. The failure
 * tests look into the exception: its message, its error code where that matters, and a trace that
 * must hold one record naming the function that failed. The tests share no state but the thread's
 * last error, which the one that reads it resets first.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "core/exception.h"
#include "core/format.h"
#include "core/win32_error.h"
#include "support/checks.h"

namespace {

// The expected text is a std::wstring rather than a pointer, so a case can build it at run time,
// as the one with a million digits does, and its length can be compared too.
struct FormatCase {
    const char* name;
    std::function<std::wstring()> format;
    std::wstring expected;
};

TEST(FormatString, ConversionsWithTheWindowsWideMeanings)
{
    // The UTF-8 bytes of U+1F600. One case appends the byte E9 and expects five wide characters,
    // F0 9F 98 80 E9, so no sequence is decoded. Its lambda captures this string by reference, so
    // the string has to outlive the loop.
    const std::string narrowSmiley = "\xF0\x9F\x98\x80";
    // Integers are cut to the width of the conversion: -1 under %lu is 2^32 - 1 = 4294967295,
    // 0x123456789 under %lx loses its leading 1, and 0x12345 under %hx gives 2345. A precision
    // counts digits without the sign, so %.5d of -42 is -00042, while the width in %05d includes
    // it and gives -0042. Zero under %.0d prints nothing.
    const FormatCase cases[] = {
        {"two integers", [] { return formatString(L"%d.%d", 10, 70); }, L"10.70"},
        {"no conversions", [] { return formatString(L"100%% done, 50%%"); }, L"100% done, 50%"},
        {"empty format", [] { return formatString(L""); }, L""},
        {"wide std::wstring", [] { return formatString(L"removeFile(%s)", std::wstring(L"C:\\a b\\c")); },
         L"removeFile(C:\\a b\\c)"},
        {"wide C strings, %ls too", [] { return formatString(L"%s|%ls", L"one", L"two"); }, L"one|two"},
        {"wide beyond the BMP", [] { return formatString(L"<%s>", std::wstring(L"\U0001F600x\u00E9")); },
         L"<\U0001F600x\u00E9>"},
        {"narrow %S and %hs", [] { return formatString(L"GetProcAddress(%S) %hs", "RtlRandom", std::string("b")); },
         L"GetProcAddress(RtlRandom) b"},
        // Narrow text is widened byte by byte, as in the runtime's default locale.
        {"narrow bytes above ASCII", [&] { return formatString(L"%S", narrowSmiley + "\xE9"); },
         L"\u00F0\u009F\u0098\u0080\u00E9"},
        {"string stops at a null", [] { return formatString(L"[%s]", std::wstring(L"a\0b", 3)); }, L"[a]"},
        {"writable buffers",
         [] {
             // Arrays instead of literals, so that the pointers passed are wchar_t* and char*
             // without const.
             wchar_t wide[] = L"w";
             char narrow[] = "n";
             wchar_t* widePointer = wide;
             char* narrowPointer = narrow;
             return formatString(L"%s %S", widePointer, narrowPointer);
         },
         L"w n"},
        {"null string", [] { return formatString(L"%s", static_cast<const wchar_t*>(nullptr)); }, L"(null)"},
        {"%lu of -1 is 32-bit", [] { return formatString(L"%lu", -1); }, L"4294967295"},
        {"%X and %lX of negatives", [] { return formatString(L"%X %lX", -2, int64_t{-1}); }, L"FFFFFFFE FFFFFFFF"},
        {"%lX of a DWORD", [] { return formatString(L"0x%lX", DWORD{0xC0000005u}); }, L"0xC0000005"},
        {"%lx of a 64-bit value keeps the low 32 bits", [] { return formatString(L"%lx", uint64_t{0x123456789ull}); },
         L"23456789"},
        {"%d of a DWORD above 2^31", [] { return formatString(L"%d", DWORD{0x80000000u}); }, L"-2147483648"},
        {"%lld", [] { return formatString(L"getReportBody(%lld)", int64_t{-9000000000ll}); },
         L"getReportBody(-9000000000)"},
        {"%lld max", [] { return formatString(L"%lld", INT64_MAX); }, L"9223372036854775807"},
        {"zero fill and widths",
         [] { return formatString(L"%04d%02d%02dT%02d%02d%02d.%03d", 2024, 1, 9, 7, 5, 3, 42); },
         L"20240109T070503.042"},
        {"%08X", [] { return formatString(L"%08X", 0xABCu); }, L"00000ABC"},
        {"width pads left, - pads right", [] { return formatString(L"[%5d][%-5d][%3s]", 42, 42, L"ab"); },
         L"[   42][42   ][ ab]"},
        {"zero fill after the sign", [] { return formatString(L"%05d", -42); }, L"-0042"},
        {"%c of wide and narrow characters", [] { return formatString(L"%c%c%c", L'\u00E9', 'x', L'\\'); },
         L"\u00E9x\\"},
        {"%hx of a 16-bit handle value", [] { return formatString(L"0x%hx", static_cast<USHORT>(0xBEEF)); }, L"0xbeef"},
        {"%hx keeps only 16 bits", [] { return formatString(L"%hx", 0x12345); }, L"2345"},
        {"wide string and integer", [] { return formatString(L"End command '%s' with code: %d", L"php.exe", 3); },
         L"End command 'php.exe' with code: 3"},
        {"precision pads digits, not the sign", [] { return formatString(L"%.5d|%.3x|%.0d", -42, 10u, 0); },
         L"-00042|00a|"},
        {"the largest precision", [] { return formatString(L"%.1000000d", 7); }, std::wstring(999999, L'0') + L"7"},
    };
    for (const FormatCase& c : cases) {
        const std::wstring result = c.format();
        EXPECT_EQ(result, c.expected) << c.name;
        // A counted terminator would hardly show in the printed strings, so the length gets its
        // own message.
        EXPECT_EQ(result.size(), c.expected.size()) << c.name << ": no terminator counted";
    }
}

// Holds no expected text, because the loop demands the same exception from every row.
struct BadCase {
    const char* name;
    std::function<std::wstring()> format;
};

TEST(FormatString, FormatThatDoesNotFitItsArgumentsIsAnArgumentException)
{
    // The rows cover arguments of the wrong kind, a wrong number of arguments, and conversions
    // that are refused or incomplete. Narrow text for %s and wide text for %S are errors, not
    // silent conversions.
    const BadCase cases[] = {
        {"integer for %s", [] { return formatString(L"(%s)", 5); }},
        {"wide string for %d", [] { return formatString(L"%d", std::wstring(L"5")); }},
        {"narrow string for %s", [] { return formatString(L"%s", "narrow"); }},
        {"wide string for %S", [] { return formatString(L"%S", L"wide"); }},
        {"too few arguments", [] { return formatString(L"%d.%d", 10); }},
        {"too many arguments", [] { return formatString(L"%d", 10, 70); }},
        {"arguments for an empty format", [] { return formatString(L"", 1); }},
        {"dangling percent", [] { return formatString(L"50%", 1); }},
        {"%n is refused", [] { return formatString(L"%n", 1); }},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = testsupport::thrown<ArgumentException>(c.format);
        // Stops the whole test on failure, since the checks below dereference e.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, L"_scwprintf() failed: invalid arguments");
        // Calling front() on an empty trace is undefined, so the size is asserted first. The
        // record names getFormatStringSize although the caller used formatString.
        ASSERT_EQ(e->trace.size(), 1u);
        EXPECT_EQ(e->trace.front().context, L"");
        EXPECT_EQ(e->trace.front().function, "getFormatStringSize");
    }
}

// Each row is checked in both directions, so it may hold only text that its code page can
// represent without loss.
struct ConversionCase {
    const char* name;
    std::wstring wide;
    UINT codePage;
    std::string bytes;
};

TEST(TextConversion, RoundTripsInUtf8AndTheAnsiCodePage)
{
    // Byte literals are split where the next letter is also a hex digit, since "\x9Fe" would be
    // read as one escape. Rows with an embedded null pass a length, or the string would end at the
    // null: U+00E9 takes two bytes in UTF-8 and one in Windows-1252, hence 4 and 3. The ANSI rows
    // rely on CP_ACP being Windows-1252.
    const ConversionCase cases[] = {
        {"ASCII", L"GetProcAddress", CP_UTF8, "GetProcAddress"},
        {"UTF-8 two and three bytes", L"Gr\u00FC\u00DFe \u20AC", CP_UTF8,
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC"},
        {"UTF-8 beyond the BMP", L"a\U0001F600b", CP_UTF8,
         "a\xF0\x9F\x98\x80"
         "b"},
        {"Windows-1252", L"Gr\u00FC\u00DFe \u20AC\u201E\u0178", CP_ACP,
         "Gr\xFC\xDF"
         "e \x80\x84\x9F"},
        {"embedded null, UTF-8", std::wstring(L"a\0\u00E9", 3), CP_UTF8, std::string("a\0\xC3\xA9", 4)},
        {"embedded null, ANSI", std::wstring(L"a\0\u00E9", 3), CP_ACP, std::string("a\0\xE9", 3)},
    };
    for (const ConversionCase& c : cases) {
        EXPECT_EQ(cstr(c.wide, c.codePage), c.bytes) << c.name;
        EXPECT_EQ(wstr(c.bytes, c.codePage), c.wide) << c.name;
    }
}

TEST(TextConversion, ReadingUtf8BytesAsAnsiGivesTheAnsiInterpretation)
{
    const std::string utf8 =
        "Gr\xC3\xBC\xC3\x9F"
        "e";
    EXPECT_EQ(wstr(utf8, CP_UTF8), L"Gr\u00FC\u00DFe");
    // Here each byte is one character, so C3 BC C3 9F becomes four. 9F maps to U+0178 by the
    // Windows-1252 table, not to U+009F as when %S widens bytes.
    EXPECT_EQ(wstr(utf8, CP_ACP), L"Gr\u00C3\u00BC\u00C3\u0178e");
}

TEST(TextConversion, CharacterWithoutAnAnsiByteBecomesTheDefaultCharacter)
{
    // U+4E2D has no Windows-1252 byte. The question mark replaces it without an exception, so such
    // text cannot join the round-trip table.
    EXPECT_EQ(cstr(L"x\u4E2Dy", CP_ACP), "x?y");
}

TEST(TextConversion, EmptyTextNeedsNoPlatformCallEvenForAnInvalidCodePage)
{
    const UINT invalid = 12345;
    // An earlier failure on this thread could have left a code behind, so it is cleared before the
    // calls.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(cstr(L"", invalid), "");
    EXPECT_EQ(wstr("", invalid), L"");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(TextConversion, InvalidCodePageIsThePlainWin32ErrorWithTheOperationsRecord)
{
    const UINT invalid = 12345;
    // The where text goes into win32ErrorText and the result is compared exactly, so it must match
    // the converter's wording letter for letter.
    struct {
        std::function<void()> convert;
        const char* function;
        const wchar_t* where;
    } cases[] = {
        {[&] { cstr(L"x", invalid); }, "cstr", L"Maps a wide-character (Unicode) string to a character stringz"},
        {[&] { wstr("x", invalid); }, "wstr", L"Maps a character string to a wide-character (Unicode) string failed"},
    };
    for (const auto& c : cases) {
        try {
            c.convert();
            ADD_FAILURE() << c.function << ": nothing thrown";
        } catch (const vosexception& e) {
            // The handler also catches derived classes, so typeid narrows the check to exactly
            // vosexception.
            EXPECT_TRUE(typeid(e) == typeid(vosexception)) << typeid(e).name();
            EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(e.message, win32ErrorText(ERROR_INVALID_PARAMETER, c.where));
            ASSERT_EQ(e.trace.size(), 1u);
            EXPECT_EQ(e.trace.front().context, L"");
            EXPECT_EQ(e.trace.front().function, c.function);
        }
    }
}

}  // namespace
