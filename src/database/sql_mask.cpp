/*
 * Finds the quoted values that follow password markers in SQL text and either replaces them with
 * "*" or cuts the statement before the first. Both public functions locate a value with
 * nextValueStart; maskPasswords also needs valueEnd to know where to resume copying.
 */
#include "database/sql_mask.h"

#include <string_view>

namespace {

// Kept in capitals because markerAt folds only the statement. Each ends with the opening quote, so
// the end of a marker is the start of its value.
constexpr std::wstring_view passwordMarkers[] = {L"PASSWORD('", L"IDENTIFIED BY '"};

wchar_t foldAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool markerAt(const std::wstring& sql, size_t at, std::wstring_view marker)
{
    if (sql.size() - at < marker.size())
        return false;
    for (size_t i = 0; i < marker.size(); ++i)
        if (foldAscii(sql[at + i]) != marker[i])
            return false;
    return true;
}

// Where the earliest marker at or after `from` ends; npos when there is none.
size_t nextValueStart(const std::wstring& sql, size_t from)
{
    for (size_t at = from; at < sql.size(); ++at)
        for (std::wstring_view marker : passwordMarkers)
            if (markerAt(sql, at, marker))
                return at + marker.size();
    return std::wstring::npos;
}

// The quote that closes a value starting at `from`; npos when it stays open.
size_t valueEnd(const std::wstring& sql, size_t from)
{
    // A backslash or a doubled quote skips two characters: in a''b' the scan passes the pair and
    // returns 4.
    for (size_t i = from; i < sql.size(); ++i) {
        if (sql[i] == L'\\') {
            ++i;
        } else if (sql[i] == L'\'') {
            if (i + 1 < sql.size() && sql[i + 1] == L'\'')
                ++i;
            else
                return i;
        }
    }
    return std::wstring::npos;
}

}  // namespace

std::wstring maskPasswords(const std::wstring& sql)
{
    std::wstring masked;
    size_t copied = 0;
    for (;;) {
        const size_t start = nextValueStart(sql, copied);
        if (start == std::wstring::npos)
            return masked.append(sql, copied, std::wstring::npos);
        // The copy includes the opening quote and resumes at the closing one: 'abc' becomes '*'.
        masked.append(sql, copied, start - copied).append(L"*");
        copied = valueEnd(sql, start);
        if (copied == std::wstring::npos)
            return masked;
    }
}

std::wstring cutAtPasswordMarker(const std::wstring& sql)
{
    const size_t start = nextValueStart(sql, 0);
    return start == std::wstring::npos ? sql : sql.substr(0, start);
}
