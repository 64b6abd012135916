// Shared by the registry tests: a value's text, written and read back.
#pragma once

#include <windows.h>

#include <string>

namespace registrytest {

inline LONG setText(HKEY key, const std::wstring& name, const std::wstring& text)
{
    return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The text of a value, or the error that reading it gave.
inline std::wstring textOf(HKEY key, const std::wstring& name)
{
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    const LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"error " + std::to_wstring(rc);
}

}  // namespace registrytest
