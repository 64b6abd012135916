// Window stations and desktops. There is no display: they exist in memory, per process, as named
// objects with their security, so that code which grants an account access to the interactive
// station and its desktop runs as it does on Windows. "WinSta0" with its desktop "Default" is
// there from the start.
#include "internal.h"
#include "security_internal.h"

#include <winuser.h>

#include <cstring>
#include <map>

namespace winapi {

namespace {

// Keeps a process-wide table of stations, each with its own desktops, and hands out handles that
// carry the rights granted when they were opened. Opening goes by upper-cased name to a shared
// object, then through openChecked, which asks the object's access list before making the handle.
// Reading or changing security later relies on the rights held by the handle. The table's lock
// guards the names and the process station; each object's own lock guards its security and, for a
// station, its desktops. Desktops are looked up in the current process station.
constexpr ACCESS_MASK kStationAll = STANDARD_RIGHTS_REQUIRED | WINSTA_ALL_ACCESS;
constexpr ACCESS_MASK kDesktopAll = STANDARD_RIGHTS_REQUIRED | 0x1FFu;
// The fields are the specific rights for generic read, write, execute and all, in that order;
// MapGenericMask depends on it.
const GENERIC_MAPPING kStationMapping = {0x20303, 0x2001C, 0x20060, kStationAll};
const GENERIC_MAPPING kDesktopMapping = {0x20041, 0x200BE, 0x20100, kDesktopAll};

// What stations and desktops share. The name is set before other threads can find the object and
// doesn't change afterwards, so it is read without the lock; security is read and changed under
// it.
struct UserObject {
    std::wstring name;
    std::mutex lock;
    SecurityState security;
};

// A type of its own, so that a desktop handle and a station handle are different classes and a
// lookup for one refuses the other.
struct Desktop : UserObject {};

struct Station : UserObject {
    std::map<std::wstring, std::shared_ptr<Desktop>> desktops;  // by upper-case name, under lock
};

// Administrators and the system hold everything, as on a server where no one has logged on.
SecurityState defaultSecurity(ACCESS_MASK all)
{
    SecurityState state;
    state.owner = systemSid();
    state.group = systemSid();
    // Only these two accounts are listed; anyone else gets access only after an entry is added,
    // which is what SetUserObjectSecurity is for.
    state.dacl =
        buildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, all, systemSid()}, {ACCESS_ALLOWED_ACE_TYPE, 0, all, adminsSid()}});
    return state;
}

std::shared_ptr<Desktop> newDesktop(const std::wstring& name)
{
    auto desktop = std::make_shared<Desktop>();
    desktop->name = name;
    desktop->security = defaultSecurity(kDesktopAll);
    return desktop;
}

// The table shares ownership of each station, so a station stays there, and can be opened again by
// name, after its handles are closed.
struct Stations {
    std::mutex lock;
    std::map<std::wstring, std::shared_ptr<Station>> byName;  // upper-case names
    HWINSTA process = nullptr;                                // the process window station
};

Stations& stations()
{
    // Built once, on first use, and deliberately not deleted: code still running while the process
    // exits can use the table without meeting a destroyed one.
    static Stations* instance = [] {
        auto* all = new Stations;
        auto interactive = std::make_shared<Station>();
        interactive->name = L"WinSta0";
        interactive->security = defaultSecurity(kStationAll);
        // Only this station starts with a desktop. One made by CreateWindowStationW has none, so
        // OpenDesktopW finds nothing while such a station is the process station.
        interactive->desktops[L"DEFAULT"] = newDesktop(L"Default");
        all->byName[L"WINSTA0"] = interactive;
        return all;
    }();
    return *instance;
}

// One open handle to a station or desktop. Several handles may share the object, and with it the
// lock and security, while each keeps the rights it was granted at opening. Later changes to the
// access list don't alter those rights.
template <typename T>
class UserObjectHandle : public Object, public Secured {
public:
    UserObjectHandle(std::shared_ptr<T> object, ACCESS_MASK granted, GENERIC_MAPPING mapping)
        : object(std::move(object)), granted_(granted), mapping_(mapping)
    {
    }
    std::mutex& securityLock() override { return object->lock; }
    SecurityState& security() override { return object->security; }
    GENERIC_MAPPING mapping() const override { return mapping_; }
    ACCESS_MASK granted() const override { return granted_; }

    std::shared_ptr<T> object;

private:
    ACCESS_MASK granted_;
    GENERIC_MAPPING mapping_;
};

using StationHandle = UserObjectHandle<Station>;
using DesktopHandle = UserObjectHandle<Desktop>;

// Opens a handle after the object's list has been asked for the rights.
template <typename T>
HANDLE openChecked(const std::shared_ptr<T>& object, ACCESS_MASK desired, GENERIC_MAPPING mapping, bool inherit)
{
    // A copy, because MapGenericMask takes a pointer to a mapping that isn't const.
    GENERIC_MAPPING map = mapping;
    if (desired & MAXIMUM_ALLOWED)
        desired = (desired & ~MAXIMUM_ALLOWED) | GENERIC_ALL;
    // Generic rights must become specific ones before the check, because the list and the handle's
    // granted rights are compared bit by bit with specific masks.
    MapGenericMask(&desired, &map);
    auto token = effectiveToken();
    {
        // The object is locked before the token; code that needs both must keep this order, or two
        // threads could block each other. Both locks are released before the handle is inserted.
        std::lock_guard<std::mutex> objectGuard(object->lock);
        std::lock_guard<std::mutex> tokenGuard(token->lock);
        if (!accessGranted(object->security, token->data, desired, mapping))
            return fail(ERROR_ACCESS_DENIED, nullptr);
    }
    return insertHandle(std::make_shared<UserObjectHandle<T>>(object, desired, mapping), inherit);
}

// How far the parts of a self-relative descriptor reach.
size_t selfRelativeLength(const BYTE* data)
{
    // The fixed header is 20 bytes, with the owner's offset at 4, the group's at 8 and the access
    // list's at 16; an offset of 0 means the part is absent.
    size_t end = 20;
    for (size_t field : {4u, 8u}) {
        DWORD offset;
        std::memcpy(&offset, data + field, 4);
        // A SID takes 8 bytes plus 4 for each sub-authority, whose count is its second byte. An
        // owner with one, at offset 20, ends at 20 + 8 + 4 = 32. Taking the maximum lets the parts
        // stand in any order.
        if (offset)
            end = std::max<size_t>(end, offset + 8 + 4 * data[offset + 1]);
    }
    DWORD offset;
    std::memcpy(&offset, data + 16, 4);
    if (offset) {
        // An access list carries its own total size in bytes at offset 2: one of 52 bytes at
        // offset 44 ends at 96.
        WORD size;
        std::memcpy(&size, data + offset + 2, 2);
        end = std::max<size_t>(end, offset + size);
    }
    return end;
}

// Makes the handle on first request and returns the same one until SetProcessWindowStation
// replaces it. It is inserted directly, without openChecked, so no access list is consulted. Takes
// the table's lock, so the caller must not hold it.
HWINSTA processStation()
{
    Stations& all = stations();
    std::lock_guard<std::mutex> guard(all.lock);
    if (!all.process) {
        // The system's own handle to the station the process was started in; it holds every right.
        auto station = all.byName[L"WINSTA0"];
        all.process =
            static_cast<HWINSTA>(insertHandle(std::make_shared<StationHandle>(station, kStationAll, kStationMapping)));
    }
    return all.process;
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

HWINSTA WINAPI GetProcessWindowStation() { return processStation(); }

BOOL WINAPI SetProcessWindowStation(HWINSTA hWinSta)
{
    if (!lookup<StationHandle>(hWinSta))
        return FALSE;
    // Called before the guard below because it takes the same lock, which isn't recursive; under
    // the guard it would deadlock.
    processStation();
    Stations& all = stations();
    std::lock_guard<std::mutex> guard(all.lock);
    // The handle itself is stored, not the station, so this very handle has to stay open while the
    // process uses it; CloseWindowStation refuses to close it.
    all.process = hWinSta;
    return TRUE;
}

HWINSTA WINAPI OpenWindowStationW(LPCWSTR lpszWinSta, BOOL fInherit, ACCESS_MASK dwDesiredAccess)
{
    if (!lpszWinSta)
        return fail(ERROR_INVALID_PARAMETER, nullptr);
    // The shared pointer keeps the station alive after the table's lock is released, so the access
    // check can run without holding up other lookups.
    std::shared_ptr<Station> station;
    {
        Stations& all = stations();
        std::lock_guard<std::mutex> guard(all.lock);
        auto it = all.byName.find(upper(lpszWinSta));
        if (it == all.byName.end())
            return fail(ERROR_FILE_NOT_FOUND, nullptr);
        station = it->second;
    }
    return static_cast<HWINSTA>(openChecked(station, dwDesiredAccess, kStationMapping, fInherit != FALSE));
}

HWINSTA WINAPI CreateWindowStationW(LPCWSTR lpwinsta, DWORD /*dwFlags*/, ACCESS_MASK dwDesiredAccess,
                                    LPSECURITY_ATTRIBUTES lpsa)
{
    // A backslash separates a station from its desktop in names such as WinSta0\Default, so it
    // can't be part of a station's name.
    if (!lpwinsta || !*lpwinsta || std::wstring(lpwinsta).find(L'\\') != std::wstring::npos)
        return fail(ERROR_INVALID_NAME, nullptr);
    std::shared_ptr<Station> station;
    {
        Stations& all = stations();
        std::lock_guard<std::mutex> guard(all.lock);
        // Finds the station or makes an empty slot in one step. A filled slot means the name
        // exists, in any letter case: that station is opened as it is, and the security descriptor
        // passed in is ignored.
        auto& slot = all.byName[upper(lpwinsta)];
        if (!slot) {
            slot = std::make_shared<Station>();
            slot->name = lpwinsta;
            slot->security = defaultSecurity(kStationAll);
            // The creator owns the new station and may do everything with it.
            auto token = effectiveToken();
            std::lock_guard<std::mutex> tokenGuard(token->lock);
            slot->security.owner = token->data.owner;
            // Replaces the default list, which has no entry for the creator. A list given by the
            // caller is applied after this one and so takes its place.
            slot->security.dacl = buildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, kStationAll, token->data.user},
                                            {ACCESS_ALLOWED_ACE_TYPE, 0, kStationAll, systemSid()},
                                            {ACCESS_ALLOWED_ACE_TYPE, 0, kStationAll, adminsSid()}});
            if (lpsa && lpsa->lpSecurityDescriptor) {
                auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(lpsa->lpSecurityDescriptor);
                if (descriptor->Control & SE_DACL_PRESENT)
                    replaceParts(slot->security, DACL_SECURITY_INFORMATION, nullptr, nullptr, descriptor->Dacl);
            }
        }
        station = slot;
    }
    // Creator or not, the caller gets a handle only if the station's list grants the rights asked
    // for.
    return static_cast<HWINSTA>(openChecked(station, dwDesiredAccess, kStationMapping, lpsa && lpsa->bInheritHandle));
}

BOOL WINAPI CloseWindowStation(HWINSTA hWinSta)
{
    if (!lookup<StationHandle>(hWinSta))
        return FALSE;
    {
        // Handles are compared, not stations: a second handle to the process's own station can
        // still be closed.
        Stations& all = stations();
        std::lock_guard<std::mutex> guard(all.lock);
        // The station the process is in stays open.
        if (all.process == hWinSta)
            return fail(ERROR_BUSY, FALSE);
    }
    removeHandle(hWinSta);
    return TRUE;
}

HDESK WINAPI OpenDesktopW(LPCWSTR lpszDesktop, DWORD /*dwFlags*/, BOOL fInherit, ACCESS_MASK dwDesiredAccess)
{
    if (!lpszDesktop)
        return fail(ERROR_INVALID_PARAMETER, nullptr);
    // The name is looked up in the process's current station only, so the same name may lead to
    // another desktop after SetProcessWindowStation.
    auto station = lookup<StationHandle>(processStation());
    if (!station)
        return nullptr;
    std::shared_ptr<Desktop> desktop;
    {
        std::lock_guard<std::mutex> guard(station->object->lock);
        auto it = station->object->desktops.find(upper(lpszDesktop));
        if (it == station->object->desktops.end())
            return fail(ERROR_FILE_NOT_FOUND, nullptr);
        desktop = it->second;
    }
    return static_cast<HDESK>(openChecked(desktop, dwDesiredAccess, kDesktopMapping, fInherit != FALSE));
}

BOOL WINAPI CloseDesktop(HDESK hDesktop)
{
    if (!lookup<DesktopHandle>(hDesktop))
        return FALSE;
    removeHandle(hDesktop);
    return TRUE;
}

BOOL WINAPI GetUserObjectInformationW(HANDLE hObj, int nIndex, PVOID pvInfo, DWORD nLength, LPDWORD lpnLengthNeeded)
{
    std::wstring text;
    // An index other than UOI_NAME picks the type text for now; the check below lets only UOI_TYPE
    // go on with it, so a bad handle is reported before a bad index.
    if (auto station = std::dynamic_pointer_cast<StationHandle>(lookupHandle(hObj)))
        text = nIndex == UOI_NAME ? station->object->name : L"WindowStation";
    else if (auto desktop = std::dynamic_pointer_cast<DesktopHandle>(lookupHandle(hObj)))
        text = nIndex == UOI_NAME ? desktop->object->name : L"Desktop";
    else
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (nIndex != UOI_NAME && nIndex != UOI_TYPE)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // The size is in bytes with the terminator: "Default" needs 8 times sizeof(wchar_t). It is
    // stored before the buffer is checked, so a first call without a buffer can ask for it.
    DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    if (lpnLengthNeeded)
        *lpnLengthNeeded = needed;
    if (!pvInfo || nLength < needed)
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(pvInfo, text.c_str(), needed);
    return TRUE;
}

BOOL WINAPI GetUserObjectSecurity(HANDLE hObj, PSECURITY_INFORMATION pSIRequested, PSECURITY_DESCRIPTOR pSID,
                                  DWORD nLength, LPDWORD lpnLengthNeeded)
{
    // This pointer must live as long as the raw one cast from it below, since it keeps the object
    // alive if another thread closes the handle.
    auto object = lookupHandle(hObj);
    auto* secured = dynamic_cast<Secured*>(object.get());
    if (!secured)
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!pSIRequested || !lpnLengthNeeded)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Judged by what this handle was granted at opening, not by the access list as it stands now.
    ACCESS_MASK needed = accessForParts(*pSIRequested, false);
    if ((secured->granted() & needed) != needed)
        return fail(ERROR_ACCESS_DENIED, FALSE);
    // The descriptor is built as a copy under the lock and handed out after it, so its size and
    // content belong to the same moment.
    std::vector<BYTE> relative;
    {
        std::lock_guard<std::mutex> guard(secured->securityLock());
        relative = toSelfRelative(secured->security(), *pSIRequested);
    }
    *lpnLengthNeeded = static_cast<DWORD>(relative.size());
    if (!pSID || nLength < relative.size())
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(pSID, relative.data(), relative.size());
    return TRUE;
}

BOOL WINAPI SetUserObjectSecurity(HANDLE hObj, PSECURITY_INFORMATION pSIRequested, PSECURITY_DESCRIPTOR pSID)
{
    auto object = lookupHandle(hObj);
    auto* secured = dynamic_cast<Secured*>(object.get());
    if (!secured)
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!pSIRequested || !pSID)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    ACCESS_MASK needed = accessForParts(*pSIRequested, true);
    if ((secured->granted() & needed) != needed)
        return fail(ERROR_ACCESS_DENIED, FALSE);
    // The descriptor may come in either form; its parts are taken one by one.
    SecurityState given;
    // Control lies at the same place in both forms, so it can be read before the form is known.
    // The other fields can't: the self-relative form holds 32-bit offsets where the absolute one
    // holds pointers.
    auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(pSID);
    if (absolute->Control & SE_SELF_RELATIVE) {
        if (!fromSelfRelative(static_cast<const BYTE*>(pSID), selfRelativeLength(static_cast<const BYTE*>(pSID)),
                              given))
            return fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    } else {
        given.owner = sidBytes(absolute->Owner);
        given.group = sidBytes(absolute->Group);
        given.daclPresent = (absolute->Control & SE_DACL_PRESENT) != 0;
        if (given.daclPresent && absolute->Dacl)
            replaceParts(given, DACL_SECURITY_INFORMATION, nullptr, nullptr, absolute->Dacl);
    }
    // Held from reading the current security to storing the new one, so two callers changing
    // different parts can't undo each other's work.
    std::lock_guard<std::mutex> guard(secured->securityLock());
    // The parts are replaced in a copy and stored only when that succeeds; on an error the object
    // keeps its old security whole.
    SecurityState changed = secured->security();
    // A part the descriptor doesn't carry is empty in the parsed state and goes on as a null
    // pointer; which parts are to change is decided by the caller's flags.
    DWORD error = replaceParts(changed, *pSIRequested, given.owner.empty() ? nullptr : given.owner.data(),
                               given.group.empty() ? nullptr : given.group.data(),
                               given.dacl.empty() ? nullptr : reinterpret_cast<PACL>(given.dacl.data()));
    if (error)
        return fail(error, FALSE);
    secured->security() = changed;
    return TRUE;
}

}  // extern "C"
