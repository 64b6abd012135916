// Small text operations shared across the library.
#pragma once

#include <set>
#include <string>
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
// A new UUID as 36 characters without braces; sequential unless random is asked for.
std::wstring uniqueName(bool random);

}  // namespace RunTime

// Orders dotted version numbers field by field: -1, 0 or 1.
int compareVersions(const std::wstring& a, const std::wstring& b);
std::wstring boolToString(bool value);
// Full path of a module; null for the running program.
std::wstring moduleName(HMODULE module);
bool isSpace(char c);
bool isSpaceW(wchar_t c);
// Decimal, without leading zeros.
std::wstring intToWString(int32_t value);
