// Account names for SIDs: a table of the well-known accounts, and the machine's Linux users and
// groups as accounts of the machine's own domain. SIDs in their string form.
#include "internal.h"
#include "security_internal.h"

#include <sddl.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <string>

namespace winapi {

namespace {

// Translates between binary SIDs, their string form and account names, and between SIDs and Linux
// ids. Both name look-ups try the table of well-known accounts first and then the Linux user and
// group databases, whose ids become the last sub-authority, the RID, under a SID derived from the
// machine's identity. Users and groups share that one number space, so this bit marks a group: uid
// 1000 has RID 1000, gid 1000 has RID 2147484648. The exported calls look up first, then either
// copy the results or report the sizes needed.
constexpr DWORD kGroupRidBit = 0x80000000u;

struct WellKnown {
    SidBytes sid;
    const wchar_t* domain;
    const wchar_t* name;
    SID_NAME_USE use;
    const wchar_t* alias;  // two-letter form of the string SID, or null
};

// Searched by SID, by name and by alias. The table is built on first use and never destroyed, so
// it stays usable while the process exits.
const std::vector<WellKnown>& wellKnownAccounts()
{
    static const std::vector<WellKnown>& table = *new std::vector<WellKnown>{
        {makeSid(0, {0}), L"", L"NULL SID", SidTypeWellKnownGroup, nullptr},
        {makeSid(1, {0}), L"", L"Everyone", SidTypeWellKnownGroup, L"WD"},
        {makeSid(2, {0}), L"", L"LOCAL", SidTypeWellKnownGroup, nullptr},
        {makeSid(3, {0}), L"", L"CREATOR OWNER", SidTypeWellKnownGroup, L"CO"},
        {makeSid(3, {1}), L"", L"CREATOR GROUP", SidTypeWellKnownGroup, L"CG"},
        {makeSid(5, {}), L"NT AUTHORITY", L"NT AUTHORITY", SidTypeDomain, nullptr},
        {makeSid(5, {4}), L"NT AUTHORITY", L"INTERACTIVE", SidTypeWellKnownGroup, L"IU"},
        {makeSid(5, {6}), L"NT AUTHORITY", L"SERVICE", SidTypeWellKnownGroup, L"SU"},
        {makeSid(5, {7}), L"NT AUTHORITY", L"ANONYMOUS LOGON", SidTypeWellKnownGroup, L"AN"},
        {makeSid(5, {11}), L"NT AUTHORITY", L"Authenticated Users", SidTypeWellKnownGroup, L"AU"},
        {makeSid(5, {18}), L"NT AUTHORITY", L"SYSTEM", SidTypeWellKnownGroup, L"SY"},
        {makeSid(5, {19}), L"NT AUTHORITY", L"LOCAL SERVICE", SidTypeWellKnownGroup, L"LS"},
        {makeSid(5, {20}), L"NT AUTHORITY", L"NETWORK SERVICE", SidTypeWellKnownGroup, L"NS"},
        {makeSid(5, {32}), L"BUILTIN", L"BUILTIN", SidTypeDomain, nullptr},
        {makeSid(5, {32, 544}), L"BUILTIN", L"Administrators", SidTypeAlias, L"BA"},
        {makeSid(5, {32, 545}), L"BUILTIN", L"Users", SidTypeAlias, L"BU"},
        {makeSid(5, {32, 546}), L"BUILTIN", L"Guests", SidTypeAlias, L"BG"},
        {makeSid(5, {32, 547}), L"BUILTIN", L"Power Users", SidTypeAlias, L"PU"},
        {makeSid(5, {32, 579}), L"BUILTIN", L"Access Control Assistance Operators", SidTypeAlias, nullptr},
    };
    return table;
}

// 32-bit FNV-1a with the seed mixed into the start value, so one text gives a different hash per
// seed. The multiplication wraps modulo 2^32 by design of the hash.
DWORD fnv1a(const std::string& text, DWORD seed)
{
    uint32_t hash = 2166136261u ^ seed;
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

// Three sub-authorities that stay the same for as long as the machine keeps its identity.
const std::vector<DWORD>& machineSubAuthorities()
{
    // Computed once per process. Every user and group SID contains these numbers, so changing the
    // hash, the seeds or the identity's source makes SIDs stored earlier stop matching.
    static const std::vector<DWORD>& parts = *new std::vector<DWORD>([] {
        std::string identity;
        std::ifstream file("/etc/machine-id");
        std::getline(file, identity);
        // Without a machine id the host name stands in, and the SIDs then change when the host is
        // renamed and the process restarts.
        if (identity.empty()) {
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            identity = host;
        }
        // The OR keeps the first part at 268435456 or above, so it is never zero.
        return std::vector<DWORD>{fnv1a(identity, 1) | 0x10000000u, fnv1a(identity, 2), fnv1a(identity, 3)};
    }());
    return parts;
}

// Without a RID this is the SID of the domain itself, S-1-5-21-a-b-c (24 bytes); with one it is an
// account in it, S-1-5-21-a-b-c-1000 (28 bytes).
SidBytes machineSid(std::optional<DWORD> rid)
{
    const auto& m = machineSubAuthorities();
    return rid ? makeSid(5, {21, m[0], m[1], m[2], *rid}) : makeSid(5, {21, m[0], m[1], m[2]});
}

// Takes the host name up to its first dot, so "web1.lan" gives "web1" before upper(). It is read
// anew on each call, unlike the machine's sub-authorities.
std::wstring computerName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::wstring name = fromUtf8(std::string(host).substr(0, std::string(host).find('.')));
    return upper(name.empty() ? L"LOCALHOST" : name);
}

// Sub-authorities follow the 8-byte header, 4 bytes each, so index 4 is at offset 24. The caller
// must have checked the length; memcpy avoids relying on alignment.
DWORD subAuthority(const SidBytes& sid, size_t index)
{
    DWORD value;
    std::memcpy(&value, sid.data() + 8 + 4 * index, 4);
    return value;
}

// The RID of a SID of the machine's domain, if it is one.
std::optional<DWORD> machineRid(const SidBytes& sid)
{
    const auto& m = machineSubAuthorities();
    // The size test comes first because the reads after it need all 28 bytes. It also turns away
    // the 24-byte domain SID, which accountOf compares separately.
    if (sid.size() != 8 + 4 * 5 || sid[7] != 5 || subAuthority(sid, 0) != 21 || subAuthority(sid, 1) != m[0] ||
        subAuthority(sid, 2) != m[1] || subAuthority(sid, 3) != m[2])
        return std::nullopt;
    return subAuthority(sid, 4);
}

struct Account {
    std::wstring domain;
    std::wstring name;
    SID_NAME_USE use;
};

// Goes from the fixed table to the domain SID and then to the Linux databases. A SID of the
// machine's domain whose id has no entry there gives no account.
std::optional<Account> accountOf(const SidBytes& sid)
{
    for (const auto& entry : wellKnownAccounts())
        if (entry.sid == sid)
            return Account{entry.domain, entry.name, entry.use};
    if (sid == machineSid(std::nullopt))
        return Account{computerName(), computerName(), SidTypeDomain};
    auto rid = machineRid(sid);
    if (!rid)
        return std::nullopt;
    std::vector<char> buffer(16384);
    if (*rid & kGroupRidBit) {
        group entry{};
        group* found = nullptr;
        // The call returns 0 even when there is no such group, so the null result has to be tested
        // too. The strings of the entry live in buffer and are copied out before it goes.
        if (getgrgid_r(static_cast<gid_t>(*rid & ~kGroupRidBit), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            !found)
            return std::nullopt;
        return Account{computerName(), fromUtf8(found->gr_name), SidTypeGroup};
    }
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(*rid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return Account{computerName(), fromUtf8(found->pw_name), SidTypeUser};
}

// Accepts "name" or "domain\name", split at the first backslash. The table is searched first, so
// plain "Users" is the BUILTIN alias even if Linux has a group "users"; putting the computer name
// in front skips the BUILTIN entry and reaches that group.
std::optional<std::pair<SidBytes, Account>> accountNamed(const std::wstring& qualified)
{
    std::wstring domain;
    std::wstring name = qualified;
    size_t slash = qualified.find(L'\\');
    if (slash != std::wstring::npos) {
        domain = qualified.substr(0, slash);
        name = qualified.substr(slash + 1);
    }
    // An unqualified name matches in any domain, and "." stands for this computer.
    auto domainMatches = [&](const std::wstring& accountDomain) {
        return slash == std::wstring::npos || iequals(domain, accountDomain) ||
               (domain == L"." && accountDomain == computerName());
    };
    for (const auto& entry : wellKnownAccounts())
        if (iequals(name, entry.name) && domainMatches(entry.domain))
            return std::make_pair(entry.sid, Account{entry.domain, entry.name, entry.use});
    if (!domainMatches(computerName()))
        return std::nullopt;
    std::vector<char> buffer(16384);
    std::string narrow = toUtf8(name);
    passwd user{};
    passwd* foundUser = nullptr;
    // Users are tried before groups, so a name that is both, such as "root", resolves to the user.
    if (getpwnam_r(narrow.c_str(), &user, buffer.data(), buffer.size(), &foundUser) == 0 && foundUser)
        return std::make_pair(linuxUserSid(foundUser->pw_uid),
                              Account{computerName(), fromUtf8(foundUser->pw_name), SidTypeUser});
    group grp{};
    group* foundGroup = nullptr;
    if (getgrnam_r(narrow.c_str(), &grp, buffer.data(), buffer.size(), &foundGroup) == 0 && foundGroup)
        return std::make_pair(linuxGroupSid(foundGroup->gr_gid),
                              Account{computerName(), fromUtf8(foundGroup->gr_name), SidTypeGroup});
    return std::nullopt;
}

// Copies text into a caller's buffer of `capacity` characters, as the look-up calls do: on
// success the count without the terminator, when too small the count with it.
bool fits(const std::wstring& text, DWORD capacity) { return text.size() + 1 <= capacity; }

void copyOut(const std::wstring& text, LPWSTR buffer)
{
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// Reads decimal digits and leaves p at the first character after them; with no digit, p and value
// stay untouched.
bool parseNumber(const wchar_t*& p, uint64_t& value)
{
    if (!std::iswdigit(*p))
        return false;
    value = 0;
    for (; std::iswdigit(*p); ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - L'0');
        // The limit is 48 bits, the width of a SID's authority. Testing after each digit keeps
        // value far from overflowing 64 bits; callers narrow it further where they need to.
        if (value > 0xFFFFFFFFFFFFull)
            return false;
    }
    return true;
}

}  // namespace

SidBytes linuxUserSid(uid_t uid) { return machineSid(static_cast<DWORD>(uid)); }

SidBytes linuxGroupSid(gid_t gid) { return machineSid(static_cast<DWORD>(gid) | kGroupRidBit); }

// The reverse of linuxUserSid, except that systemSid() also counts as uid 0. Two SIDs therefore
// map to root, and linuxUserSid(0) gives back the machine's one. Group SIDs have no uid.
std::optional<uid_t> uidOfSid(const SidBytes& sid)
{
    if (sid == systemSid())
        return 0;
    auto rid = machineRid(sid);
    if (!rid || (*rid & kGroupRidBit))
        return std::nullopt;
    return static_cast<uid_t>(*rid);
}

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName, LPWSTR ReferencedDomainName,
                              LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse)
{
    if (!sidValid(Sid) || !cchName || !cchReferencedDomainName || !peUse)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Only this machine answers: there is no domain to ask.
    if (lpSystemName && *lpSystemName && !iequals(lpSystemName, computerName()) && std::wstring(lpSystemName) != L".")
        return fail(ERROR_NONE_MAPPED, FALSE);
    auto account = accountOf(sidBytes(Sid));
    if (!account)
        return fail(ERROR_NONE_MAPPED, FALSE);
    // One failed call reports both sizes, and nothing is copied unless both texts fit. For NT
    // AUTHORITY\SYSTEM the counts are 7 and 13 with terminators here, and 6 and 12 after success.
    // A null buffer counts as too small whatever its stated size.
    if (!fits(account->name, *cchName) || !fits(account->domain, *cchReferencedDomainName) || !Name ||
        !ReferencedDomainName) {
        *cchName = static_cast<DWORD>(account->name.size() + 1);
        *cchReferencedDomainName = static_cast<DWORD>(account->domain.size() + 1);
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    copyOut(account->name, Name);
    copyOut(account->domain, ReferencedDomainName);
    *cchName = static_cast<DWORD>(account->name.size());
    *cchReferencedDomainName = static_cast<DWORD>(account->domain.size());
    *peUse = account->use;
    return TRUE;
}

BOOL WINAPI LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse)
{
    if (!lpAccountName || !cbSid || !cchReferencedDomainName || !peUse)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (lpSystemName && *lpSystemName && !iequals(lpSystemName, computerName()) && std::wstring(lpSystemName) != L".")
        return fail(ERROR_NONE_MAPPED, FALSE);
    auto found = accountNamed(lpAccountName);
    if (!found)
        return fail(ERROR_NONE_MAPPED, FALSE);
    const auto& [sid, account] = *found;
    // cbSid counts bytes and the domain size counts characters. A Linux user's SID needs 28 bytes;
    // having no terminator, it reports the same number on failure and on success.
    if (*cbSid < sid.size() || !Sid || !fits(account.domain, *cchReferencedDomainName) || !ReferencedDomainName) {
        *cbSid = static_cast<DWORD>(sid.size());
        *cchReferencedDomainName = static_cast<DWORD>(account.domain.size() + 1);
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(Sid, sid.data(), sid.size());
    copyOut(account.domain, ReferencedDomainName);
    *cbSid = static_cast<DWORD>(sid.size());
    *cchReferencedDomainName = static_cast<DWORD>(account.domain.size());
    *peUse = account.use;
    return TRUE;
}

// Writes S-revision-authority and then each sub-authority, into a LocalAlloc block that the caller
// frees with LocalFree.
BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid)
{
    if (!StringSid)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!sidValid(Sid))
        return fail(ERROR_INVALID_SID, FALSE);
    // Read byte by byte: the SID may sit unaligned inside a descriptor.
    const auto* sid = static_cast<const BYTE*>(Sid);
    // The authority is stored big-endian in bytes 2 to 7, unlike the sub-authorities, which are
    // copied in the machine's own byte order. Bytes 0 0 0 0 0 5 give 5.
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i)
        authority = (authority << 8) | sid[i];
    std::wstring text = L"S-" + std::to_wstring(sid[0]) + L"-";
    // Authorities that do not fit 32 bits are written in hexadecimal.
    if (authority >> 32) {
        wchar_t hex[20];
        swprintf(hex, 20, L"0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_wstring(authority);
    }
    for (BYTE i = 0; i < sid[1]; ++i) {
        DWORD value;
        std::memcpy(&value, sid + 8 + 4 * i, 4);
        text += L"-" + std::to_wstring(value);
    }
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (!out)
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    copyOut(text, out);
    *StringSid = out;
    return TRUE;
}

// Takes an alias such as "BA" or the S-1-... form. The result is a LocalAlloc block owned by the
// caller, and Sid is written only on success.
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid)
{
    if (!StringSid || !Sid)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    SidBytes sid;
    // Aliases match in exact case, though the leading S below may be either case. An empty sid
    // afterwards means that no alias matched.
    for (const auto& entry : wellKnownAccounts())
        if (entry.alias && std::wstring(StringSid) == entry.alias)
            sid = entry.sid;
    if (sid.empty()) {
        const wchar_t* p = StringSid;
        uint64_t revision = 0;
        uint64_t authority = 0;
        if ((p[0] != L'S' && p[0] != L's') || p[1] != L'-')
            return fail(ERROR_INVALID_SID, FALSE);
        p += 2;
        // The tests run left to right and move p along: for "S-1-5-18" they take "1", the dash and
        // "5", leaving "-18" for the loop.
        if (!parseNumber(p, revision) || revision != SID_REVISION || *p++ != L'-' || !parseNumber(p, authority))
            return fail(ERROR_INVALID_SID, FALSE);
        std::vector<DWORD> parts;
        while (*p == L'-') {
            ++p;
            uint64_t value = 0;
            // A sub-authority must fit 32 bits, and the count is tested before the push, so a
            // sixteenth one is refused.
            if (!parseNumber(p, value) || value > 0xFFFFFFFFull || parts.size() == SID_MAX_SUB_AUTHORITIES)
                return fail(ERROR_INVALID_SID, FALSE);
            parts.push_back(static_cast<DWORD>(value));
        }
        // Refuses trailing characters, and also a SID without sub-authorities, such as "S-1-5".
        if (*p || parts.empty())
            return fail(ERROR_INVALID_SID, FALSE);
        sid.assign(8 + 4 * parts.size(), 0);
        sid[0] = SID_REVISION;
        sid[1] = static_cast<BYTE>(parts.size());
        // Fills from the last byte backwards, low byte first, to get big-endian order: authority 5
        // ends up in sid[7], with zeros before it.
        for (int i = 5; i >= 0; --i, authority >>= 8)
            sid[2 + i] = static_cast<BYTE>(authority & 0xFF);
        std::memcpy(sid.data() + 8, parts.data(), 4 * parts.size());
    }
    void* out = LocalAlloc(LMEM_FIXED, sid.size());
    if (!out)
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    std::memcpy(out, sid.data(), sid.size());
    *Sid = out;
    return TRUE;
}

// Answers from a table of its own and ignores the domain argument; a type not listed gives
// ERROR_INVALID_PARAMETER.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID /*DomainSid*/, PSID pSid, DWORD* cbSid)
{
    // Each SID here is also in wellKnownAccounts, which is what lets LookupAccountSidW name it.
    // Add new ones in both places.
    static const std::vector<std::pair<WELL_KNOWN_SID_TYPE, SidBytes>>& table =
        *new std::vector<std::pair<WELL_KNOWN_SID_TYPE, SidBytes>>{
            {WinNullSid, makeSid(0, {0})},
            {WinWorldSid, makeSid(1, {0})},
            {WinLocalSid, makeSid(2, {0})},
            {WinCreatorOwnerSid, makeSid(3, {0})},
            {WinCreatorGroupSid, makeSid(3, {1})},
            {WinNtAuthoritySid, makeSid(5, {})},
            {WinInteractiveSid, makeSid(5, {4})},
            {WinServiceSid, makeSid(5, {6})},
            {WinAnonymousSid, makeSid(5, {7})},
            {WinAuthenticatedUserSid, makeSid(5, {11})},
            {WinLocalSystemSid, makeSid(5, {18})},
            {WinLocalServiceSid, makeSid(5, {19})},
            {WinNetworkServiceSid, makeSid(5, {20})},
            {WinBuiltinDomainSid, makeSid(5, {32})},
            {WinBuiltinAdministratorsSid, makeSid(5, {32, 544})},
            {WinBuiltinUsersSid, makeSid(5, {32, 545})},
            {WinBuiltinGuestsSid, makeSid(5, {32, 546})},
            {WinBuiltinPowerUsersSid, makeSid(5, {32, 547})},
        };
    if (!cbSid)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    for (const auto& [type, sid] : table) {
        if (type != WellKnownSidType)
            continue;
        // A null pSid asks for the size: Administrators, with two sub-authorities, needs 16 bytes.
        if (*cbSid < sid.size() || !pSid) {
            *cbSid = static_cast<DWORD>(sid.size());
            return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        }
        std::memcpy(pSid, sid.data(), sid.size());
        *cbSid = static_cast<DWORD>(sid.size());
        return TRUE;
    }
    return fail(ERROR_INVALID_PARAMETER, FALSE);
}

}  // extern "C"
