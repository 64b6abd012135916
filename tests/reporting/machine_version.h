// The Windows version of the test machine, written where the system reads it when a program starts,
// and put back as it was when the object goes: under Wine the build tree's prefix is the machine,
// which the other tests share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/format.h"

namespace reporttest {

struct WindowsVersion {
    DWORD major, minor;
    const wchar_t* build;
    const wchar_t* productType;  // "WinNT", "ServerNT" or "LanmanNT"
};

constexpr WindowsVersion kServer2019{10, 0, L"17763", L"ServerNT"};

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kServerLevelsKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Server\\ServerLevels";

class MachineVersion {
public:
    explicit MachineVersion(const WindowsVersion& version)
    {
        for (const auto& [key, name] : kTouched)
            saved_.push_back(read(key, name));
        // Windows 10 and the Linux build read the two numbers; Wine reads CurrentVersion's text,
        // which Windows 10 leaves at "6.3" for older programs.
        write(kCurrentVersionKey, L"CurrentMajorVersionNumber", REG_DWORD, &version.major, sizeof version.major);
        write(kCurrentVersionKey, L"CurrentMinorVersionNumber", REG_DWORD, &version.minor, sizeof version.minor);
        writeText(kCurrentVersionKey, L"CurrentVersion", formatString(L"%lu.%lu", version.major, version.minor));
        writeText(kCurrentVersionKey, L"CurrentBuild", version.build);
        writeText(kCurrentVersionKey, L"CurrentBuildNumber", version.build);
        remove(kCurrentVersionKey, L"CSDVersion");
        writeText(kProductOptionsKey, L"ProductType", version.productType);
        // No server levels until the test writes its own.
        deleteServerLevels();
    }

    ~MachineVersion()
    {
        deleteServerLevels();
        for (const Value& value : saved_) {
            if (value.present)
                write(value.key, value.name.c_str(), value.type, value.data.data(),
                      static_cast<DWORD>(value.data.size()));
            else
                remove(value.key, value.name.c_str());
        }
    }

    MachineVersion(const MachineVersion&) = delete;
    MachineVersion& operator=(const MachineVersion&) = delete;

    // A server level as a REG_DWORD.
    void setServerLevel(const wchar_t* name, DWORD value)
    {
        write(kServerLevelsKey, name, REG_DWORD, &value, sizeof value);
    }

private:
    static constexpr const wchar_t* kProductOptionsKey = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
    static constexpr const wchar_t* kServerLevelNames[] = {L"NanoServer", L"ServerCore", L"Server-Gui-Mgmt",
                                                           L"Server-Gui-Shell"};
    struct Touched {
        const wchar_t* key;
        const wchar_t* name;
    };
    static constexpr Touched kTouched[] = {
        {kCurrentVersionKey, L"CurrentMajorVersionNumber"},
        {kCurrentVersionKey, L"CurrentMinorVersionNumber"},
        {kCurrentVersionKey, L"CurrentVersion"},
        {kCurrentVersionKey, L"CurrentBuild"},
        {kCurrentVersionKey, L"CurrentBuildNumber"},
        {kCurrentVersionKey, L"CSDVersion"},
        {kProductOptionsKey, L"ProductType"},
        {kServerLevelsKey, L"NanoServer"},
        {kServerLevelsKey, L"ServerCore"},
        {kServerLevelsKey, L"Server-Gui-Mgmt"},
        {kServerLevelsKey, L"Server-Gui-Shell"},
    };

    struct Value {
        const wchar_t* key = nullptr;
        std::wstring name;
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };

    static Value read(const wchar_t* key, const wchar_t* name)
    {
        Value value;
        value.key = key;
        value.name = name;
        DWORD size = 0;
        const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, &value.type, nullptr, &size) != ERROR_SUCCESS)
            return value;
        value.data.resize(size);
        value.present =
            RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, &value.type, value.data.data(), &size) == ERROR_SUCCESS;
        value.data.resize(size);
        return value;
    }

    static void write(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        HKEY opened = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &opened,
                            nullptr) != ERROR_SUCCESS)
            return;
        RegSetValueExW(opened, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(opened);
    }

    static void writeText(const wchar_t* key, const wchar_t* name, const std::wstring& text)
    {
        write(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }

    static void remove(const wchar_t* key, const wchar_t* name)
    {
#ifdef _WIN32
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, name);
#else
        // A Linux test has a machine root of its own, which goes with it.
        (void)key;
        (void)name;
#endif
    }

    static void deleteServerLevels()
    {
        for (const wchar_t* name : kServerLevelNames)
            remove(kServerLevelsKey, name);
    }

    std::vector<Value> saved_;
};

}  // namespace reporttest
