/*
 * Formats wide printf-style text from arguments that carry their own type, and converts strings
 * between wide characters and a code page. Formatter runs twice over the same format: once to
 * count, once to fill a string of exactly that size. In each pass run() copies plain text, parse()
 * reads a specification, convert() picks the routine for its argument, and all output goes through
 * put(). A format that does not match its arguments in kind or number ends in ArgumentException
 * instead of a misread value.
 */
#include "core/format.h"

#include <cstdio>
#include <cstring>

#include "core/exception.h"
#include "core/win32_error.h"

namespace format_detail {

namespace {

// One parsed specification. A width or precision of -1 means none was given, which differs from 0:
// the value 0 prints as "0" with %d but as nothing with %.0d.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = -1;
    int precision = -1;
    enum Size { Default, Short, Char, Long, LongLong, Pointer } size = Default;
    bool narrowString = false;  // h or an explicit narrow request
    bool wideString = false;    // l or w
    wchar_t conversion = 0;
};

// One pass over the format: counts the output, or writes it into a buffer of the counted size.
class Formatter {
public:
    // Keeps only pointers, so the format and the arguments must outlive the object.
    Formatter(const wchar_t* format, const Arg* args, size_t count) : format_(format), args_(args), count_(count) {}

    // False when the format does not fit its arguments.
    bool run(wchar_t* out)
    {
        // A null buffer selects the counting pass. Resetting all three members lets each run start
        // from the first argument.
        out_ = out;
        written_ = 0;
        next_ = 0;
        const wchar_t* p = format_;
        while (*p) {
            if (*p != L'%') {
                put(*p++);
                continue;
            }
            ++p;
            if (*p == L'%') {
                put(L'%');
                ++p;
                continue;
            }
            Spec spec;
            if (!parse(p, spec) || !convert(spec))
                return false;
        }
        // Surplus arguments are refused too: "%d" with two arguments fails here.
        return next_ == count_;
    }

    size_t written() const { return written_; }

private:
    // Counts even without a buffer, which keeps both passes in agreement. There is no bounds
    // check, so a buffer must have the size found by the counting pass.
    void put(wchar_t c)
    {
        if (out_)
            out_[written_] = c;
        ++written_;
    }
    void putRepeated(wchar_t c, int n)
    {
        for (int i = 0; i < n; ++i)
            put(c);
    }

    const Arg* take()
    {
        if (next_ >= count_)
            return nullptr;
        return &args_[next_++];
    }

    // Serves the * of a width or precision, which uses up an argument before the value itself:
    // "%*d" takes the width first, then the number.
    bool takeInt(int& value)
    {
        const Arg* a = take();
        if (!a || (a->kind != Arg::Signed && a->kind != Arg::Unsigned))
            return false;
        value = static_cast<int>(a->i);
        return true;
    }

    // Reads flags, width, precision, length modifier and conversion, in that order. On entry p is
    // just after the percent sign; on success it is just past the conversion character.
    bool parse(const wchar_t*& p, Spec& spec)
    {
        // Flags may come in any order and repeat. A leading 0 is consumed here, so "%05d" gives
        // the zero flag and width 5.
        for (;; ++p) {
            if (*p == L'-')
                spec.left = true;
            else if (*p == L'+')
                spec.plus = true;
            else if (*p == L' ')
                spec.space = true;
            else if (*p == L'#')
                spec.alt = true;
            else if (*p == L'0')
                spec.zero = true;
            else
                break;
        }
        if (*p == L'*') {
            if (!takeInt(spec.width))
                return false;
            // A negative * width means left alignment: -5 acts like "%-5d".
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= L'0' && *p <= L'9') {
                spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (*p - L'0');
                // Checking after each digit keeps the multiplication by ten within an int.
                if (spec.width > 1000000)
                    return false;
                ++p;
            }
        }
        if (*p == L'.') {
            ++p;
            // A dot without digits means precision 0.
            spec.precision = 0;
            if (*p == L'*') {
                if (!takeInt(spec.precision))
                    return false;
                // A negative * precision counts as none given.
                if (spec.precision < 0)
                    spec.precision = -1;
                ++p;
            } else {
                while (*p >= L'0' && *p <= L'9') {
                    spec.precision = spec.precision * 10 + (*p - L'0');
                    if (spec.precision > 1000000)
                        return false;
                    ++p;
                }
            }
        }
        // Length modifiers, with the Windows meanings: l is 32-bit, I64 and ll are 64-bit.
        if (p[0] == L'h' && p[1] == L'h') {
            // The doubled letter is tested before the single one, or "hh" would be read as h
            // followed by an unknown conversion.
            spec.size = Spec::Char;
            p += 2;
        } else if (*p == L'h') {
            // One letter sets both meanings: integer() reads the size, string() and character()
            // read the flag.
            spec.size = Spec::Short;
            spec.narrowString = true;
            ++p;
        } else if (p[0] == L'l' && p[1] == L'l') {
            spec.size = Spec::LongLong;
            p += 2;
        } else if (*p == L'l' || *p == L'w') {
            spec.size = Spec::Long;
            spec.wideString = true;
            ++p;
        } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
            spec.size = Spec::LongLong;
            p += 3;
        } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
            spec.size = Spec::Long;
            p += 3;
        } else if (*p == L'I' || *p == L'z' || *p == L'j' || *p == L't') {
            spec.size = Spec::Pointer;
            ++p;
        }
        spec.conversion = *p;
        // The format ended inside a specification, as in "%5". Stepping on would carry p past the
        // terminator.
        if (!*p)
            return false;
        ++p;
        return true;
    }

    // The prefix length says how many leading characters, such as a sign or 0x, stay in front of
    // zero padding; npos rules zeros out. With "%06d" and -42 the body is "-42" and the prefix 1,
    // which gives "-00042". Left alignment overrides the zero flag.
    void pad(const std::wstring& body, const Spec& spec, size_t prefixLength = 0)
    {
        // The size is cast to int because an absent width of -1, compared as unsigned, would look
        // enormous.
        int fill = spec.width > static_cast<int>(body.size()) ? spec.width - static_cast<int>(body.size()) : 0;
        if (spec.left) {
            for (wchar_t c : body)
                put(c);
            putRepeated(L' ', fill);
        } else if (spec.zero && prefixLength != std::wstring::npos) {
            for (size_t i = 0; i < prefixLength; ++i)
                put(body[i]);
            putRepeated(L'0', fill);
            for (size_t i = prefixLength; i < body.size(); ++i)
                put(body[i]);
        } else {
            putRepeated(L' ', fill);
            for (wchar_t c : body)
                put(c);
        }
    }

    bool integer(const Spec& spec, const Arg& a)
    {
        if (a.kind != Arg::Signed && a.kind != Arg::Unsigned && a.kind != Arg::Pointer)
            return false;
        uint64_t raw = a.kind == Arg::Pointer ? reinterpret_cast<uint64_t>(a.p) : a.u;
        const wchar_t c = spec.conversion;
        const bool isSigned = c == L'd' || c == L'i';
        int bits = 32;
        switch (spec.size) {
        case Spec::Char: bits = 8; break;
        case Spec::Short: bits = 16; break;
        case Spec::LongLong:
        case Spec::Pointer: bits = 64; break;
        default: bits = 32; break;
        }
        // Drops the bits above the requested size. 64 is handled apart because shifting a 64-bit
        // value by 64 is undefined.
        uint64_t magnitude = bits == 64 ? raw : raw & ((uint64_t{1} << bits) - 1);
        bool negative = false;
        // The top bit of the reduced size decides the sign: 200 with %hhd is 0xC8, bit 7 is set,
        // and the magnitude becomes 56, printed as -56.
        if (isSigned && bits < 64 && (magnitude >> (bits - 1)) & 1) {
            negative = true;
            magnitude = (~magnitude + 1) & ((uint64_t{1} << bits) - 1);
        } else if (isSigned && bits == 64 && static_cast<int64_t>(magnitude) < 0) {
            negative = true;
            // Negating as unsigned also works for the lowest 64-bit value, whose magnitude has no
            // signed form.
            magnitude = ~magnitude + 1;
        }

        unsigned base = 10;
        const wchar_t* digitsSet = L"0123456789abcdef";
        if (c == L'x')
            base = 16;
        else if (c == L'X') {
            base = 16;
            digitsSet = L"0123456789ABCDEF";
        } else if (c == L'o')
            base = 8;

        std::wstring digits;
        // Digits come out lowest first, so each goes in front. Zero yields no digits and is
        // settled below.
        for (uint64_t v = magnitude; v != 0; v /= base)
            digits.insert(digits.begin(), digitsSet[v % base]);
        if (spec.precision >= 0) {
            // One insert: precisions run to a million, and a zero at a time would take quadratic time.
            if (static_cast<int>(digits.size()) < spec.precision)
                digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), L'0');
        } else if (digits.empty()) {
            digits = L"0";
        }

        std::wstring prefix;
        if (negative)
            prefix = L"-";
        else if (isSigned && spec.plus)
            prefix = L"+";
        else if (isSigned && spec.space)
            prefix = L" ";
        // Zero gets no base prefix. Octal adds its 0 only if precision has not already supplied
        // one: 8 gives "010" with both %#o and %#.3o.
        if (spec.alt && magnitude != 0) {
            if (c == L'x')
                prefix += L"0x";
            else if (c == L'X')
                prefix += L"0X";
            else if (c == L'o' && digits[0] != L'0')
                prefix += L"0";
        }
        // An explicit precision turns zero padding off, so "%06.3d" with 5 gives three spaces and
        // "005".
        pad(prefix + digits, spec, spec.precision >= 0 ? std::wstring::npos : prefix.size());
        return true;
    }

    bool string(const Spec& spec, const Arg& a)
    {
        // In a wide format %s is wide and %S narrow; h and l force one or the other.
        bool wide = spec.conversion == L's';
        if (spec.narrowString)
            wide = false;
        if (spec.wideString)
            wide = true;
        // A null pointer without a character type is accepted here and printed as "(null)"; other
        // pointers are refused.
        if (a.kind != Arg::Wide && a.kind != Arg::Narrow && !(a.kind == Arg::Pointer && a.p == nullptr))
            return false;
        // Text of the other width is refused, not converted: a wide argument needs %s or %ls, a
        // narrow one %S or %hs.
        if (a.kind == Arg::Wide && !wide)
            return false;
        if (a.kind == Arg::Narrow && wide)
            return false;
        std::wstring body;
        if (a.kind == Arg::Pointer || (a.kind == Arg::Wide && !a.ws) || (a.kind == Arg::Narrow && !a.ns)) {
            body = L"(null)";
        } else if (a.kind == Arg::Wide) {
            // With a known length the text needs no terminator. Without one it must be terminated,
            // even if a precision would cut it short.
            body = a.hasLength ? std::wstring(a.ws, a.length) : std::wstring(a.ws);
        } else {
            // Narrow text widens byte for byte, as the runtime's default locale does.
            size_t n = a.hasLength ? a.length : strlen(a.ns);
            body.reserve(n);
            for (size_t i = 0; i < n; ++i)
                body.push_back(static_cast<wchar_t>(static_cast<unsigned char>(a.ns[i])));
        }
        // A string stops at its first null character, as a C string does.
        size_t nul = body.find(L'\0');
        if (nul != std::wstring::npos)
            body.resize(nul);
        // Precision is a maximum length and applies to "(null)" as well: %.3s prints "(nu".
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < body.size())
            body.resize(static_cast<size_t>(spec.precision));
        pad(body, spec, std::wstring::npos);
        return true;
    }

    bool character(const Spec& spec, const Arg& a)
    {
        if (a.kind != Arg::Signed && a.kind != Arg::Unsigned)
            return false;
        bool wide = spec.conversion == L'c';
        if (spec.narrowString)
            wide = false;
        if (spec.wideString)
            wide = true;
        // The narrow form keeps only the low byte, so 0x141 prints as A (0x41).
        wchar_t c = wide ? static_cast<wchar_t>(a.u) : static_cast<wchar_t>(static_cast<unsigned char>(a.u));
        pad(std::wstring(1, c), spec, std::wstring::npos);
        return true;
    }

    bool pointer(const Spec& spec, const Arg& a)
    {
        if (a.kind != Arg::Pointer && a.kind != Arg::Unsigned && a.kind != Arg::Signed)
            return false;
        uint64_t value = a.kind == Arg::Pointer ? reinterpret_cast<uint64_t>(a.p) : a.u;
        // Starts as all zeros at full pointer width and is filled from the right, so in a 64-bit
        // build 0x1A prints as fourteen zeros and "1A".
        std::wstring body(sizeof(void*) * 2, L'0');
        for (size_t i = body.size(); i > 0 && value; --i, value >>= 4)
            body[i - 1] = L"0123456789ABCDEF"[value & 15];
        pad(body, spec, std::wstring::npos);
        return true;
    }

    bool floating(const Spec& spec, const Arg& a)
    {
        if (a.kind != Arg::Floating)
            return false;
        char fmt[32];
        // Rebuilds the specification for the C library, passing width and precision through *:
        // "%-10.2f" becomes "%-*.*f". Even with all five flags it takes 11 bytes including the
        // terminator.
        snprintf(fmt, sizeof fmt, "%%%s%s%s%s%s*.*%c", spec.left ? "-" : "", spec.plus ? "+" : "",
                 spec.space ? " " : "", spec.alt ? "#" : "", spec.zero ? "0" : "", static_cast<char>(spec.conversion));
        // Six is the C default. It must be filled in because the rebuilt format always has a
        // precision.
        int precision = spec.precision < 0 ? 6 : spec.precision;
        int width = spec.width < 0 ? 0 : spec.width;
        int n = snprintf(nullptr, 0, fmt, width, precision, a.d);
        if (n < 0)
            return false;
        // One byte more than the text, for the terminator snprintf writes; it is cut off
        // afterwards. Padding is already included, so pad() is not used.
        std::string text(static_cast<size_t>(n) + 1, '\0');
        snprintf(text.data(), text.size(), fmt, width, precision, a.d);
        text.resize(static_cast<size_t>(n));
        for (char c : text)
            put(static_cast<wchar_t>(c));
        return true;
    }

    // Takes one argument for the value, after parse() has taken those for *. The kind check is
    // left to the chosen routine.
    bool convert(const Spec& spec)
    {
        switch (spec.conversion) {
        case L'd':
        case L'i':
        case L'u':
        case L'x':
        case L'X':
        case L'o': {
            const Arg* a = take();
            return a && integer(spec, *a);
        }
        case L's':
        case L'S': {
            const Arg* a = take();
            return a && string(spec, *a);
        }
        case L'c':
        case L'C': {
            const Arg* a = take();
            return a && character(spec, *a);
        }
        case L'p': {
            const Arg* a = take();
            return a && pointer(spec, *a);
        }
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G': {
            const Arg* a = take();
            return a && floating(spec, *a);
        }
        default: return false;  // %n and unknown conversions are refused
        }
    }

    const wchar_t* format_;
    const Arg* args_;
    size_t count_;
    // Null during the counting pass.
    wchar_t* out_ = nullptr;
    size_t written_ = 0;
    // Index of the next unused argument, shared by * and the conversions.
    size_t next_ = 0;
};

// Counts characters without a terminator, and rejects a bad format before any buffer exists.
size_t getFormatStringSize(const wchar_t* format, const Arg* args, size_t count)
{
    Formatter measure(format, args, count);
    if (!measure.run(nullptr))
        throw ArgumentException(L"_scwprintf() failed: invalid arguments", THROW_SITE("getFormatStringSize", 602));
    return measure.written();
}

}  // namespace

std::wstring format(const wchar_t* format, const Arg* args, size_t count)
{
    // A null format is treated like an empty one: fine without arguments, an error with them.
    if (!format || !*format) {
        if (count != 0)
            throw ArgumentException(L"_scwprintf() failed: invalid arguments", THROW_SITE("getFormatStringSize", 602));
        return std::wstring();
    }
    std::wstring result(getFormatStringSize(format, args, count), L'\0');
    Formatter fill(format, args, count);
    // Both passes see the same input, so a different count means the result cannot be trusted and
    // it is discarded.
    if (!fill.run(result.data()) || fill.written() != result.size())
        throw ArgumentException(L"swprintf() failed: invalid arguments", THROW_SITE("formatString", 624));
    return result;
}

}  // namespace format_detail

std::string cstr(const std::wstring& text, UINT codePage)
{
    // Returned early because the conversion call reports a length of zero as an error.
    if (text.empty())
        return std::string();
    const int length = static_cast<int>(text.size());
    // The first call only measures. Passing the length keeps embedded nulls and leaves the
    // terminator out of the count.
    int size = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size == 0)
        THROW_LAST_ERROR(L"Maps a wide-character (Unicode) string to a character stringz", "cstr", 16);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), length, result.data(), size, nullptr, nullptr);
    return result;
}

// Mirrors cstr() with the same measure-then-convert steps. The sizes usually differ: the two UTF-8
// bytes of é become one wide character.
std::wstring wstr(const std::string& text, UINT codePage)
{
    if (text.empty())
        return std::wstring();
    const int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (size == 0)
        THROW_LAST_ERROR(L"Maps a character string to a wide-character (Unicode) string failed", "wstr", 35);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), length, result.data(), size);
    return result;
}
