/*
 * Adds allow entries to the access lists of a window station and of a desktop, so that a built-in
 * group can use both. The group number becomes a SID, the station is opened and made the process
 * window station, the desktop is opened inside it, and one shared routine reads, checks and, where
 * needed, rewrites the list of each object. The process window station is shared by the whole
 * process: it has to be switched before the desktop is opened and restored before the station's
 * handle closes. A failed grant throws, and an entry written before the failure stays.
 */
#include "platform/window_station.h"

#include <aclapi.h>
#include <winuser.h>

#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/sync.h"
#include "core/win32_error.h"
#include "platform/acl.h"
#include "platform/object_security.h"
#include "platform/sid.h"

namespace RunTime {

namespace {

// READ_CONTROL lets the access list be read and WRITE_DAC lets it be replaced; addUserObjectAccess
// needs both on the handle it is given.
constexpr DWORD kOpenStationAccess = READ_CONTROL | WRITE_DAC;
constexpr DWORD kOpenDesktopAccess = READ_CONTROL | WRITE_DAC | DESKTOP_READOBJECTS | DESKTOP_WRITEOBJECTS;
constexpr DWORD kStationAttempts = 6;
constexpr DWORD kStationRetryMs = 200;

struct GenericRights {
    DWORD read;
    DWORD write;
    DWORD execute;
    DWORD all;
};
constexpr GenericRights kStationRights = {0x20303, 0x2001C, 0x20060, 0xF037F};
constexpr GenericRights kDesktopRights = {0x20041, 0x200BE, 0x20100, 0xF01FF};

// Expands generic bits into the object kind's own rights, then drops whatever lies outside `all`,
// so that masks can be compared bit by bit. For a station, the read, write and execute rights
// together give 0x20303 | 0x2001C | 0x20060 = 0x2037F, which is exactly WinStation::UseAccess.
DWORD specificRights(DWORD mask, const GenericRights& rights)
{
    if (mask & GENERIC_READ)
        mask |= rights.read;
    if (mask & GENERIC_WRITE)
        mask |= rights.write;
    if (mask & GENERIC_EXECUTE)
        mask |= rights.execute;
    if (mask & GENERIC_ALL)
        mask |= rights.all;
    return mask & rights.all;
}

// What differs between a window station and a desktop when access is added.
struct UserObjectKind {
    const GenericRights& rights;
    // Reads of the access list before the failure is thrown; with 1 there is no pause either.
    DWORD attempts;
    const char* function;
    const wchar_t* alreadyText;
    std::wstring readFailure;
    std::wstring writeFailure;
};

void addUserObjectAccess(HANDLE object, PSID sid, DWORD mask, const UserObjectKind& kind)
{
    // Points into the memory that `descriptor` owns, so the descriptor has to live until the list
    // has been copied.
    PACL dacl = nullptr;
    UniqueLocal descriptor;
    DWORD result = ERROR_SUCCESS;
    for (DWORD attempt = 1;; ++attempt) {
        PSECURITY_DESCRIPTOR held = nullptr;
        result = GetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                 &held);
        descriptor.reset(held);
        if (result == ERROR_SUCCESS)
            break;
        // The pause comes before the count is tested, so a station that stays unreadable throws
        // after six pauses, 6 x 200 = 1200 ms. A desktop, with its single attempt, throws at once.
        if (kind.attempts > 1)
            cancelableSleep(kStationRetryMs);
        if (attempt >= kind.attempts)
            THROW_WIN32(result, kind.readFailure, kind.function, 88);
    }

    Acl list;
    list.clear();
    // A null DACL means that everyone has full access. Starting from an empty list instead would
    // leave the new entry as the only grant and shut out everybody else.
    list.copy(dacl ? dacl : Acl::everyoneFullAccess().get());

    // Only a grant counts as access already held: a denial, whatever its mask, grants nothing.
    for (int i = list.findSid(sid, 0); i >= 0; i = list.findSid(sid, static_cast<DWORD>(i) + 1)) {
        Ace entry = list.getAce(static_cast<DWORD>(i));
        const bool grant = entry.type() == ACCESS_ALLOWED_ACE_TYPE || entry.type() == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
        // An inherit-only entry does not apply to the object itself. One entry has to cover the
        // whole mask alone: rights spread over two entries are not added up, so a station entry of
        // 0x20303 does not satisfy 0x2037F and a new entry follows.
        if (grant && !(entry.flags() & INHERIT_ONLY_ACE) &&
            (specificRights(entry.mask(), kind.rights) & mask) == mask) {
            Sid account;
            account.loadFromPSid(sid);
            log(LogManager::Info, kind.alreadyText, account.toDisplayString());
            return;
        }
    }

    Sid account;
    account.loadFromPSid(sid);
    Ace entry;
    entry.init(ACCESS_ALLOWED_ACE_TYPE, 0, mask, account);
    list.add(&entry, 1);
    // Only the DACL is named in the flags, so the null owner, group and SACL arguments leave those
    // parts as they are.
    result =
        SetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, list.get(), nullptr);
    if (result != ERROR_SUCCESS)
        THROW_WIN32(result, kind.writeFailure, kind.function, 120);
}

Sid builtinGroupSid(DWORD group)
{
    switch (group) {
    case Access::Administrators: return Sid::admins();
    case Access::Users: return Sid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
    case Access::Guests: return Sid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS);
    }
    throw ArgumentException(formatString(L"Invalid built-in group (%d)", group),
                            THROW_SITE("RunTime::WinStation::grantGroupAccess", 205));
}

}  // namespace

WinStation::WinStation(const wchar_t* name, bool openExisting) : name_(name)
{
    if (openExisting) {
        handle_.reset(THROW_LAST_ERROR_IF_NULL(OpenWindowStationW(name, FALSE, kOpenStationAccess),
                                               L"Unable to open window station", "RunTime::WinStation::WinStation",
                                               40));
        return;
    }
    // With flags of 0 the call also succeeds when a station of that name exists and then returns a
    // handle to it, so the LocalSystem entry may be added to a station made earlier.
    handle_.reset(THROW_LAST_ERROR_IF_NULL(CreateWindowStationW(name, 0, FullAccess, nullptr),
                                           L"Unable to create user window station", "RunTime::WinStation::WinStation",
                                           46));
    // On failure the handle goes with the half-built object.
    addAccess(Sid::system().get());
}

void WinStation::set()
{
    THROW_IF_WIN32_BOOL_FALSE(SetProcessWindowStation(handle_.get()), L"Unable to set window station",
                              "RunTime::WinStation::set", 60);
}

void WinStation::addAccess(PSID sid, DWORD mask)
{
    addUserObjectAccess(handle_.get(), sid, mask,
                        {kStationRights, kStationAttempts, "RunTime::WinStation::addAccess",
                         L"Winstation already has required access for user %s",
                         formatString(L"Unable to get a winstation (%s) security", name_),
                         formatString(L"Unable to set a winstation (%s) security", name_)});
}

// OpenDesktopW looks the name up in the current process window station, so WinStation::set() has
// to come first when the desktop belongs to another station.
Desktop::Desktop(const wchar_t* name)
{
    handle_.reset(THROW_LAST_ERROR_IF_NULL(OpenDesktopW(name, 0, FALSE, kOpenDesktopAccess), L"Unable to open desktop",
                                           "RunTime::Desktop::Desktop", 140));
}

void Desktop::addAccess(PSID sid, DWORD mask)
{
    addUserObjectAccess(
        handle_.get(), sid, mask,
        {kDesktopRights, 1, "RunTime::Desktop::addAccess", L"Desktop already has required access for user %s",
         L"Unable to get a desktop security", L"Unable to set a desktop security"});
}

void WinStation::grantGroupAccess(DWORD group, const std::wstring& windowStation, const std::wstring& desktop)
{
    // Resolved first, so that an invalid group number throws before anything is opened or
    // switched.
    const Sid sid = builtinGroupSid(group);
    // Administrators get everything; for Users and Guests the rights over the objects themselves
    // would let any such account change or take the interactive station: they get what a child
    // needs to use them.
    const bool administrators = group == Access::Administrators;
    WinStation station(windowStation.c_str(), true);
    // This handle is borrowed from the process and must not be closed, which is why it is kept
    // raw.
    HWINSTA saved = THROW_LAST_ERROR_IF_NULL(GetProcessWindowStation(), L"Unable to get process window station",
                                             "RunTime::WinStation::WinStation", 214);
    station.set();
    try {
        Desktop desk(desktop.c_str());
        station.addAccess(sid.get(), administrators ? FullAccess : UseAccess);
        desk.addAccess(sid.get(), administrators ? Desktop::FullAccess : Desktop::UseAccess);
        // Restored while `station` still holds its handle, since a station in use by the process
        // cannot be closed. A failure here also reaches the handler below, which tries once more
        // and ignores the result so that the first exception is the one reported.
        THROW_IF_WIN32_BOOL_FALSE(SetProcessWindowStation(saved), L"Unable to set window station",
                                  "RunTime::WinStation::set", 226);
    } catch (...) {
        SetProcessWindowStation(saved);
        throw;
    }
}

void WinStation::grantTokenGroupAccess(HANDLE token, const std::wstring& windowStation, const std::wstring& desktop)
{
    grantGroupAccess(Access::builtinGroup(token), windowStation, desktop);
}

}  // namespace RunTime
