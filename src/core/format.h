// printf-style formatting into wide strings with the Windows wide-printf meaning of each
// conversion ("%s" wide, "%S" narrow, "%lu" 32-bit), checked against the argument types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <windows.h>

namespace format_detail {

struct Arg {
    enum Kind { Signed, Unsigned, Wide, Narrow, Pointer, Floating };
    Kind kind;
    union {
        int64_t i;
        uint64_t u;
        const wchar_t* ws;
        const char* ns;
        const void* p;
        double d;
    };
    size_t length = 0;  // characters of a string argument whose length is known
    bool hasLength = false;
    bool isChar = false;  // a character type, printable by %c
};

inline Arg makeArg(const std::wstring& s)
{
    Arg a{Arg::Wide, {}};
    a.ws = s.c_str();
    a.length = s.size();
    a.hasLength = true;
    return a;
}
inline Arg makeArg(std::wstring_view s)
{
    Arg a{Arg::Wide, {}};
    a.ws = s.data();
    a.length = s.size();
    a.hasLength = true;
    return a;
}
inline Arg makeArg(const std::string& s)
{
    Arg a{Arg::Narrow, {}};
    a.ns = s.c_str();
    a.length = s.size();
    a.hasLength = true;
    return a;
}
inline Arg makeArg(const wchar_t* s)
{
    Arg a{Arg::Wide, {}};
    a.ws = s;
    return a;
}
inline Arg makeArg(const char* s)
{
    Arg a{Arg::Narrow, {}};
    a.ns = s;
    return a;
}
inline Arg makeArg(std::nullptr_t)
{
    Arg a{Arg::Pointer, {}};
    a.p = nullptr;
    return a;
}

template <typename T>
Arg makeArg(const T& value)
{
    Arg a{Arg::Signed, {}};
    if constexpr (std::is_same_v<T, bool>) {
        a.i = value ? 1 : 0;
    } else if constexpr (std::is_same_v<T, wchar_t> || std::is_same_v<T, char> || std::is_same_v<T, char16_t> ||
                         std::is_same_v<T, char32_t>) {
        a.kind = Arg::Unsigned;
        a.u = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
        a.isChar = true;
    } else if constexpr (std::is_enum_v<T>) {
        return makeArg(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        a.i = static_cast<int64_t>(value);
    } else if constexpr (std::is_integral_v<T>) {
        a.kind = Arg::Unsigned;
        a.u = static_cast<uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        a.kind = Arg::Floating;
        a.d = static_cast<double>(value);
    } else if constexpr (std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, wchar_t>) {
        return makeArg(static_cast<const wchar_t*>(value));  // a writable buffer (LPWSTR) is text too
    } else if constexpr (std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
        return makeArg(static_cast<const char*>(value));
    } else if constexpr (std::is_pointer_v<T>) {
        a.kind = Arg::Pointer;
        a.p = reinterpret_cast<const void*>(value);
    } else {
        static_assert(std::is_integral_v<T>, "formatString: unsupported argument type");
    }
    return a;
}

// Formats with the checked arguments; throws ArgumentException when they do not fit the format.
std::wstring format(const wchar_t* format, const Arg* args, size_t count);

}  // namespace format_detail

template <typename... Args>
std::wstring formatString(const wchar_t* format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return format_detail::format(format, nullptr, 0);
    } else {
        const format_detail::Arg converted[] = {format_detail::makeArg(args)...};
        return format_detail::format(format, converted, sizeof...(Args));
    }
}

// Wide text to a code page and back; an empty text needs no platform call.
std::string cstr(const std::wstring& text, UINT codePage);
std::wstring wstr(const std::string& text, UINT codePage);
