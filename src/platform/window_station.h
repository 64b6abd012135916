// Access for an account's built-in group to a window station and its desktop, so that a child
// started under that account can use them.
#pragma once

#include <string>

#include <windows.h>

#include "core/unique_resource.h"

namespace RunTime {

class WinStation {
public:
    // Opens the named window station, or creates it (granting LocalSystem full access).
    WinStation(const wchar_t* name, bool openExisting);

    // Makes it the process window station.
    void set();
    // Adds an entry that grants `mask` to the SID unless an entry granting all of it is there.
    void addAccess(PSID sid, DWORD mask = FullAccess);

    HWINSTA get() const { return handle_.get(); }

    // Grants the built-in group (0 Administrators, 1 Users, 2 Guests) what a child needs of the
    // window station and of its desktop. The process window station is switched for the time of
    // the grant and always switched back.
    static void grantGroupAccess(DWORD group, const std::wstring& windowStation, const std::wstring& desktop);
    static void grantTokenGroupAccess(HANDLE token, const std::wstring& windowStation, const std::wstring& desktop);

    static constexpr DWORD FullAccess = 0xF037F;
    // Everything but the rights over the object itself (DELETE, WRITE_DAC, WRITE_OWNER).
    static constexpr DWORD UseAccess = 0x2037F;

private:
    UniqueWinStation handle_;
    std::wstring name_;
};

class Desktop {
public:
    // Opens the named desktop of the process window station.
    explicit Desktop(const wchar_t* name);

    void addAccess(PSID sid, DWORD mask = FullAccess);

    HDESK get() const { return handle_.get(); }

    static constexpr DWORD FullAccess = 0xF01FF;
    static constexpr DWORD UseAccess = 0x201FF;

private:
    UniqueDesktop handle_;
};

}  // namespace RunTime
