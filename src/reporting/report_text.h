// Text crossing into and out of the HTTP library: its strings are UTF-8 on Linux and UTF-16 on
// Windows, ours are always wide, so every crossing is an explicit conversion.
#pragma once

#include <string>

#include <cpprest/asyncrt_utils.h>

#include "core/format.h"

namespace ReportUpdate {

namespace detail {

inline void assignText(std::string& out, const std::wstring& in) { out = cstr(in, CP_UTF8); }
inline void assignText(std::wstring& out, const std::string& in) { out = wstr(in, CP_UTF8); }
inline void assignText(std::wstring& out, const std::wstring& in) { out = in; }

}  // namespace detail

inline utility::string_t toStringT(const std::wstring& text)
{
    utility::string_t converted;
    detail::assignText(converted, text);
    return converted;
}

inline std::wstring fromStringT(const utility::string_t& text)
{
    std::wstring converted;
    detail::assignText(converted, text);
    return converted;
}

}  // namespace ReportUpdate
