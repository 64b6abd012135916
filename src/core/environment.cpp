/*
 * Copies the process's environment block into a map whose comparator ignores the case of A-Z, so
 * lookups and insertions follow the same name rule.
 */
#include "core/environment.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>

#include <windows.h>

#include "core/exception.h"
#include "core/unique_resource.h"

namespace {

// Only A-Z folds: names differing in the case of an accented letter stay distinct.
wchar_t foldCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

bool EnvironmentNameLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return static_cast<uint32_t>(foldCase(x)) < static_cast<uint32_t>(foldCase(y));
    });
}

void VEnvironmentVariables::load()
{
    const UniqueEnvironmentBlock block(GetEnvironmentStringsW());
    if (!block)
        throw vexception(L"GetEnvironmentStrings failed", THROW_SITE("VEnvironmentVariables::load", 10));
    parse(block.get());
}

void VEnvironmentVariables::parse(const wchar_t* block)
{
    if (!block)
        throw vexception(L"Parameter is null", THROW_SITE("VEnvironmentVariables::load", 21));
    // Each step skips the entry and its ending zero, four characters for "A=1"; an empty block
    // ends the loop at once.
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        std::wstring text(entry);
        // The first equals sign splits the entry, so "OPT=a=b" gives the value "a=b".
        size_t equals = text.find(L'=');
        if (equals == std::wstring::npos)
            (*this)[text].clear();
        else
            (*this)[text.substr(0, equals)] = text.substr(equals + 1);
    }
}

bool VEnvironmentVariables::exist(const std::wstring& name) const { return find(name) != end(); }
