// Helpers the security tests share: SIDs from their string form, tokens to impersonate.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/unique_resource.h"
#include "platform/acl.h"
#include "platform/sid.h"
#include "support/checks.h"

namespace securitytest {

using testsupport::underWine;

// Whether AddAce puts an entry at the index it is given (Wine's appends whatever the index).
inline bool addAceHonoursIndex()
{
    BYTE buffer[256];
    auto* acl = reinterpret_cast<PACL>(buffer);
    BYTE world[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof world;
    DWORD systemSize = sizeof system;
    if (!InitializeAcl(acl, sizeof buffer, ACL_REVISION) ||
        !CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize) ||
        !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, 1, world))
        return false;
    BYTE entry[64] = {};
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceSize = static_cast<WORD>(8 + systemSize);
    ace->Mask = 2;
    CopySid(systemSize, &ace->SidStart, system);
    void* first = nullptr;
    return AddAce(acl, ACL_REVISION, 0, entry, ace->Header.AceSize) && GetAce(acl, 0, &first) &&
           static_cast<ACCESS_ALLOWED_ACE*>(first)->Mask == 2;
}

inline RunTime::Sid sidFromString(const wchar_t* text)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid))
        return RunTime::Sid();
    UniqueLocal owned(sid);
    RunTime::Sid result;
    result.loadFromPSid(sid);
    return result;
}

// The process token with Administrators held for denials only and every privilege but the
// change-notify one removed, as the system filters an administrator's token.
inline UniqueHandle filteredToken()
{
    UniqueHandle process;
    UniqueHandle restricted;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.put()))
        return restricted;
    RunTime::Sid admins = RunTime::Sid::admins();
    SID_AND_ATTRIBUTES disable{admins.get(), 0};
    if (!CreateRestrictedToken(process.get(), DISABLE_MAX_PRIVILEGE, 1, &disable, 0, nullptr, 0, nullptr,
                               restricted.put()))
        restricted.reset();
    return restricted;
}

// Impersonates a token on the calling thread for the scope.
class Impersonation {
public:
    explicit Impersonation(HANDLE token) : active_(ImpersonateLoggedOnUser(token) != FALSE) {}
    ~Impersonation()
    {
        if (active_)
            RevertToSelf();
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    bool active() const { return active_; }

private:
    bool active_;
};

// One access-control entry as the tests compare it: its SID in string form.
struct Entry {
    BYTE type;
    BYTE flags;
    DWORD mask;
    std::wstring sid;
    bool operator==(const Entry& other) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << "{type " << int(e.type) << ", flags " << int(e.flags) << ", mask 0x" << std::hex << e.mask << std::dec
               << ", " << std::string(e.sid.begin(), e.sid.end()) << "}";
}

// One entry as the list classes make it.
inline RunTime::Ace aceOf(const Entry& e)
{
    RunTime::Ace ace;
    ace.init(e.type, e.flags, e.mask, sidFromString(e.sid.c_str()));
    return ace;
}

// A list built by adding each entry in turn, so it ends in canonical order.
inline RunTime::Acl listOf(const std::vector<Entry>& entries)
{
    RunTime::Acl acl;
    acl.clear();
    for (const auto& e : entries) {
        RunTime::Ace ace = aceOf(e);
        acl.add(&ace, 1);
    }
    return acl;
}

// The same entries in any order, for tests whose point is not the order.
inline bool sameEntries(std::vector<Entry> a, std::vector<Entry> b)
{
    auto less = [](const Entry& x, const Entry& y) {
        return std::tie(x.type, x.flags, x.mask, x.sid) < std::tie(y.type, y.flags, y.mask, y.sid);
    };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return a == b;
}

// The entries of a list in their order, read through the system's own calls.
inline std::vector<Entry> entriesOf(PACL acl)
{
    std::vector<Entry> entries;
    ACL_SIZE_INFORMATION info{};
    if (!acl || !GetAclInformation(acl, &info, sizeof info, AclSizeInformation))
        return entries;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* raw = nullptr;
        GetAce(acl, i, &raw);
        RunTime::Ace ace(static_cast<ACE_HEADER*>(raw));
        RunTime::Sid sid;
        sid.loadFromPSid(ace.sid());
        entries.push_back({ace.type(), ace.flags(), ace.mask(), sid.toSidString()});
    }
    return entries;
}

}  // namespace securitytest
