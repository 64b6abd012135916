// Registry access: a holder of one open key, and helpers that open a key, read one value and
// close it again. A missing key or value is an ordinary outcome (its Win32 code is returned and
// the caller's default stays); a value of the wrong type or size is a configuration fault and
// is thrown.
#pragma once

#include <string>

#include <windows.h>

#include "core/unique_resource.h"

class registry {
public:
    // Registry views of the static helpers: 1 is the 32-bit view, 2 and 3 the 64-bit view,
    // any other value the process's own.
    static constexpr int view32 = 1;
    static constexpr int view64 = 2;
    static constexpr int viewOwn = 0;

    // The settings of the library and the program, under HKEY_LOCAL_MACHINE in the 32-bit view.
    static constexpr const wchar_t* configKey = L"SOFTWARE\\Torvel\\KVZ Config\\Config";

    // Opens the key when open is set, otherwise opens or creates it.
    registry(HKEY root, const std::wstring& subKey, REGSAM access, bool open);
    registry(HKEY root, const wchar_t* subKey, REGSAM access, bool open);

    static void open(HKEY root, const std::wstring& subKey, REGSAM access, HKEY& key);
    static void create(HKEY root, const std::wstring& subKey, REGSAM access, HKEY& key);

    // A REG_SZ or REG_EXPAND_SZ value (expanded); another type throws.
    LONG lookup(const std::wstring& name, std::wstring& value) const;
    // A REG_DWORD of 4 bytes; another type or size throws, and value keeps what it held.
    LONG lookup(const std::wstring& name, DWORD& value) const;
    // The value when it is a REG_DWORD of 4 bytes, the default in every other case.
    DWORD getDword(const std::wstring& name, DWORD defaultValue) const;
    // Stored as REG_SZ with its terminating zero. Pass a DWORD variable, not a literal 0, to
    // the DWORD form: a literal 0 is also a null pointer.
    void set(const std::wstring& name, const wchar_t* text);
    void set(const std::wstring& name, DWORD value);

    static LONG lookup(HKEY root, const std::wstring& subKey, const std::wstring& name, DWORD& value, int view);
    // The value's type must be the expected one; REG_SZ and REG_EXPAND_SZ stand for each other.
    static LONG lookup(HKEY root, const std::wstring& subKey, const std::wstring& name, std::wstring& value,
                       DWORD expectedType, int view);
    // A REG_SZ value that must be there: any failure is thrown.
    static std::wstring getstr(HKEY root, const std::wstring& subKey, const std::wstring& name, int view);
    static bool keyExists(HKEY root, const std::wstring& subKey, int view);
    static bool valueExists(HKEY root, const std::wstring& subKey, const std::wstring& name, int view);

    // The same lookups on the Config key.
    static LONG lookupConfig(const std::wstring& name, DWORD& value);
    static LONG lookupConfig(const std::wstring& name, std::wstring& value);
    static std::wstring getConfigString(const std::wstring& name);
    // The same through a Config key the caller keeps open between calls: opened when not held,
    // opened again once deleted (so a key created anew is found); faults read as above.
    static LONG lookupConfig(UniqueKey& config, const std::wstring& name, DWORD& value);
    static std::wstring getConfigString(UniqueKey& config, const std::wstring& name);

    UniqueKey key;
};
