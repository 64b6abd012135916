/*
 * Converts text between UTF-8, Windows-1252 and wide strings, and upper-cases and compares wide
 * strings. Wide input is first split into code points, then encoded; byte input is decoded into a
 * wstring. The exported converters build the whole result in a local string before they check the
 * caller's buffer, so a size query and a real conversion follow the same path. All case mapping
 * goes through upcase, so iequals, CompareStringW and the CharUpper functions agree on which
 * characters match. The only shared state is a locale handle created on first use.
 */
#include "internal.h"

#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <vector>

namespace winapi {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Windows-1252: the bytes 0x80 to 0x9F; zero marks the five unassigned bytes,
// which the platform passes through as the control characters of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

wchar_t cp1252ToWide(unsigned char byte)
{
    // Every byte maps to something, so this direction cannot fail: 0x80 becomes 0x20AC through the
    // table, while 0x81 has a zero slot and stays 0x81.
    if (byte >= 0x80 && byte <= 0x9F && kCp1252High[byte - 0x80] != 0)
        return static_cast<wchar_t>(kCp1252High[byte - 0x80]);
    return static_cast<wchar_t>(byte);
}

// The byte for a character, or -1 when Windows-1252 has none.
int wideToCp1252(char32_t c)
{
    // In these two ranges the byte equals the code point. 0x80 to 0x9F is left out because most of
    // those bytes stand for other characters.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<int>(c);
    for (int i = 0; i < 32; ++i) {
        // A zero slot matches only the control character of its own position, the inverse of
        // cp1252ToWide: 0x81 returns 0x81, but 0x80 finds no slot, since that byte means 0x20AC.
        if (kCp1252High[i] == 0 ? c == static_cast<char32_t>(0x80 + i) : kCp1252High[i] == c)
            return 0x80 + i;
    }
    return -1;
}

// Code points of a wide text: UTF-32 on Linux; lone surrogates stay as they are.
std::vector<char32_t> codePoints(const wchar_t* text, size_t length)
{
    std::vector<char32_t> result;
    result.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        // Pairs are joined only where wchar_t has 16 bits: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600. A high surrogate at the end of the text, or without a low one after
        // it, falls through unchanged.
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
                char32_t low = static_cast<char32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    result.push_back(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
        }
        result.push_back(c);
    }
    return result;
}

// The reverse of the joining in codePoints: with a 16-bit wchar_t, 0x1F600 less 0x10000 is 0xF600,
// which splits into D83D and DE00. A wider wchar_t takes the value as it is.
void appendWide(std::wstring& out, char32_t c)
{
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(c));
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Does not check its input: callers must replace surrogates and values above 0x10FFFF first.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes UTF-8; sets *invalid when a malformed sequence was replaced.
std::wstring decodeUtf8(const unsigned char* s, size_t n, bool* invalid)
{
    std::wstring out;
    // Enough for any input, as no sequence yields more wide units than it has bytes.
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t c = 0;
        char32_t min = 0;
        // C0 and C1 could only begin overlong two-byte forms, so they fall to the last branch
        // along with stray continuation bytes and F5 and above.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            c = b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            c = b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            c = b & 0x07;
            min = 0x10000;
        } else {
            *invalid = true;
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        int taken = 0;
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            // Stops at the end of the input or at the first byte that is not a continuation, which
            // is then left unread.
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
            ++taken;
        }
        // The minimum rejects overlong forms: E0 80 80 is well shaped but decodes to 0, below
        // 0x800.
        if (!ok || c < min || c > 0x10FFFF || isSurrogate(c)) {
            *invalid = true;
            out.push_back(kReplacement);
            // A broken sequence skips only the lead and the continuations accepted, so E2 82 41
            // gives one replacement and then 'A'. A complete sequence with a forbidden value is
            // skipped whole, also for one replacement.
            i += 1 + (ok ? extra : taken);
            continue;
        }
        appendWide(out, c);
        i += 1 + extra;
    }
    return out;
}

// Created once and kept, so case mapping does not follow the program's own setlocale calls. A
// failed creation is kept too, as a null handle that upcase tests for.
locale_t upcaseLocale()
{
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return locale;
}

bool validCodePage(UINT cp)
{
    // The converters single out only CP_UTF8; every other page accepted here is handled as
    // Windows-1252.
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8 || cp == 1252;
}

}  // namespace

std::string toUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : codePoints(text.data(), text.size()))
        appendUtf8(out, isSurrogate(c) || c > 0x10FFFF ? kReplacement : c);
    return out;
}

std::string toUtf8(const wchar_t* text) { return text ? toUtf8(std::wstring(text)) : std::string(); }

// Malformed input is not reported: the flag is dropped and the replacement characters stay in the
// result.
std::wstring fromUtf8(const std::string& text)
{
    bool invalid = false;
    return decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &invalid);
}

std::wstring wideArg(const wchar_t* text, int count)
{
    if (!text)
        return std::wstring();
    // A negative count reads up to the terminator. Any other count copies exactly that many units,
    // embedded nulls included, so they must all be readable.
    return count < 0 ? std::wstring(text) : std::wstring(text, static_cast<size_t>(count));
}

wchar_t upcase(wchar_t c)
{
    // The fixed table covers the Basic Multilingual Plane only, as the platform's does.
    if (static_cast<char32_t>(c) > 0xFFFF)
        return c;
    if (locale_t l = upcaseLocale())
        return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), l));
    // Without the locale only the ASCII letters are mapped.
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
}

std::wstring upper(std::wstring text)
{
    for (auto& c : text)
        c = upcase(c);
    return text;
}

bool iequals(const std::wstring& a, const std::wstring& b)
{
    // upcase maps one unit to one unit, so different lengths can never match; the check also keeps
    // b[i] within bounds below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upcase(a[i]) != upcase(b[i]))
            return false;
    return true;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (!validCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return fail(ERROR_INVALID_PARAMETER, 0);
    if (dwFlags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS))
        return fail(ERROR_INVALID_FLAGS, 0);
    // With a negative count the terminator is converted and counted as well: "ab" needs 3. With an
    // explicit count the output ends in a null only if the input did.
    size_t length = cbMultiByte < 0 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    std::wstring out;
    if (CodePage == CP_UTF8) {
        bool invalid = false;
        out = decodeUtf8(bytes, length, &invalid);
        // Only UTF-8 input can trip this flag, as every Windows-1252 byte has a mapping.
        if (invalid && (dwFlags & MB_ERR_INVALID_CHARS))
            return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    } else {
        out.reserve(length);
        for (size_t i = 0; i < length; ++i)
            out.push_back(cp1252ToWide(bytes[i]));
    }
    int needed = static_cast<int>(out.size());
    if (cchWideChar == 0)
        return needed;
    // Tested before the copy, so a buffer that is too small is left untouched.
    if (needed > cchWideChar)
        return fail(ERROR_INSUFFICIENT_BUFFER, 0);
    wmemcpy(lpWideCharStr, out.data(), out.size());
    return needed;
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (!validCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return fail(ERROR_INVALID_PARAMETER, 0);
    // UTF-8 can encode every valid character, so the default character arguments are refused
    // rather than ignored.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))
        return fail(ERROR_INVALID_PARAMETER, 0);
    size_t length = cchWideChar < 0 ? wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string out;
    bool usedDefault = false;
    for (char32_t c : codePoints(lpWideCharStr, length)) {
        if (CodePage == CP_UTF8) {
            if (isSurrogate(c) || c > 0x10FFFF) {
                if (dwFlags & WC_ERR_INVALID_CHARS)
                    return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
                c = kReplacement;
            }
            appendUtf8(out, c);
        } else {
            int byte = wideToCp1252(c);
            if (byte < 0) {
                usedDefault = true;
                // Only the first byte of the caller's default is used, once per code point without
                // a mapping.
                out.push_back(lpDefaultChar ? *lpDefaultChar : '?');
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
    }
    // Set before the size checks, so a size query or a buffer that is too small still reports
    // whether a default was needed.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    int needed = static_cast<int>(out.size());
    if (cbMultiByte == 0)
        return needed;
    if (needed > cbMultiByte)
        return fail(ERROR_INSUFFICIENT_BUFFER, 0);
    memcpy(lpMultiByteStr, out.data(), out.size());
    return needed;
}

int WINAPI CompareStringW(LCID /*Locale*/, DWORD dwCmpFlags, PCWSTR lpString1, int cchCount1, PCWSTR lpString2,
                          int cchCount2)
{
    if (!lpString1 || !lpString2)
        return fail(ERROR_INVALID_PARAMETER, 0);
    if (dwCmpFlags & ~static_cast<DWORD>(NORM_IGNORECASE))
        return fail(ERROR_INVALID_FLAGS, 0);
    std::wstring a = wideArg(lpString1, cchCount1);
    std::wstring b = wideArg(lpString2, cchCount2);
    if (dwCmpFlags & NORM_IGNORECASE) {
        a = upper(a);
        b = upper(b);
    }
    int r = a.compare(b);
    // The order is by character value, not by language rules, and a prefix sorts before the longer
    // string. All three results are nonzero, which leaves 0 to mean failure.
    return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

LPWSTR WINAPI CharUpperW(LPWSTR lpsz)
{
    // Works in place, since the length cannot change; the text must be writable and terminated.
    if (lpsz)
        for (wchar_t* p = lpsz; *p; ++p)
            *p = upcase(*p);
    return lpsz;
}

DWORD WINAPI CharUpperBuffW(LPWSTR lpsz, DWORD cchLength)
{
    if (!lpsz)
        return 0;
    // Goes by the count alone: a null is passed over and does not end the loop.
    for (DWORD i = 0; i < cchLength; ++i)
        lpsz[i] = upcase(lpsz[i]);
    return cchLength;
}

}  // extern "C"
