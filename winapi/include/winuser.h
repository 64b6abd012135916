// Window stations and desktops: the objects that hold the securable user-interface state of a
// session. There is no display here: they exist only as named objects with their security.
#pragma once

#include <windows.h>

extern "C" {

#define WINSTA_ENUMDESKTOPS 0x0001u
#define WINSTA_READATTRIBUTES 0x0002u
#define WINSTA_ACCESSCLIPBOARD 0x0004u
#define WINSTA_CREATEDESKTOP 0x0008u
#define WINSTA_WRITEATTRIBUTES 0x0010u
#define WINSTA_ACCESSGLOBALATOMS 0x0020u
#define WINSTA_EXITWINDOWS 0x0040u
#define WINSTA_ENUMERATE 0x0100u
#define WINSTA_READSCREEN 0x0200u
#define WINSTA_ALL_ACCESS 0x037Fu

#define DESKTOP_READOBJECTS 0x0001u
#define DESKTOP_CREATEWINDOW 0x0002u
#define DESKTOP_CREATEMENU 0x0004u
#define DESKTOP_HOOKCONTROL 0x0008u
#define DESKTOP_JOURNALRECORD 0x0010u
#define DESKTOP_JOURNALPLAYBACK 0x0020u
#define DESKTOP_ENUMERATE 0x0040u
#define DESKTOP_WRITEOBJECTS 0x0080u
#define DESKTOP_SWITCHDESKTOP 0x0100u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1

#define UOI_FLAGS 1
#define UOI_NAME 2
#define UOI_TYPE 3

HWINSTA WINAPI GetProcessWindowStation();
BOOL WINAPI SetProcessWindowStation(HWINSTA hWinSta);
HWINSTA WINAPI OpenWindowStationW(LPCWSTR lpszWinSta, BOOL fInherit, ACCESS_MASK dwDesiredAccess);
HWINSTA WINAPI CreateWindowStationW(LPCWSTR lpwinsta, DWORD dwFlags, ACCESS_MASK dwDesiredAccess,
                                    LPSECURITY_ATTRIBUTES lpsa);
BOOL WINAPI CloseWindowStation(HWINSTA hWinSta);
// The desktop is looked up in the process window station.
HDESK WINAPI OpenDesktopW(LPCWSTR lpszDesktop, DWORD dwFlags, BOOL fInherit, ACCESS_MASK dwDesiredAccess);
BOOL WINAPI CloseDesktop(HDESK hDesktop);
BOOL WINAPI GetUserObjectInformationW(HANDLE hObj, int nIndex, PVOID pvInfo, DWORD nLength, LPDWORD lpnLengthNeeded);
// Self-relative descriptors, as the object keeps them.
BOOL WINAPI GetUserObjectSecurity(HANDLE hObj, PSECURITY_INFORMATION pSIRequested, PSECURITY_DESCRIPTOR pSID,
                                  DWORD nLength, LPDWORD lpnLengthNeeded);
BOOL WINAPI SetUserObjectSecurity(HANDLE hObj, PSECURITY_INFORMATION pSIRequested, PSECURITY_DESCRIPTOR pSID);

#ifdef UNICODE
#define OpenWindowStation OpenWindowStationW
#define CreateWindowStation CreateWindowStationW
#define OpenDesktop OpenDesktopW
#define GetUserObjectInformation GetUserObjectInformationW
#endif

}  // extern "C"
