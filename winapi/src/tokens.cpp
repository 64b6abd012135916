// Access tokens: the process token is built from the Linux identity the process runs under, a
// thread may impersonate another token, and privileges are enabled and disabled in place.
#include "internal.h"
#include "security_internal.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

namespace winapi {

namespace {

// LookupPrivilegeValueW searches these rows by name and returns the number as the low part of a
// LUID whose high part is zero.
struct PrivilegeName {
    const wchar_t* name;
    DWORD luid;
};

// The locally unique identifiers the system gives its privileges.
const PrivilegeName kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14},
    {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},
    {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
    {L"SeTrustedCredManAccessPrivilege", 31},
    {L"SeRelabelPrivilege", 32},
    {L"SeIncreaseWorkingSetPrivilege", 33},
    {L"SeTimeZonePrivilege", 34},
    {L"SeCreateSymbolicLinkPrivilege", 35},
};

// Both default privilege lists turn this one on, and DISABLE_MAX_PRIVILEGE spares it in
// CreateRestrictedToken.
constexpr DWORD kChangeNotify = 23;
// Attributes of an ordinary active group. CheckTokenMembership needs the enabled bit among them to
// count the group.
constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// What an elevated administrator holds; the enabled ones are on by default.
const std::vector<TokenPrivilege>& administratorPrivileges()
{
    // The list is built once, on first use, and deliberately not freed, so the reference stays
    // valid even while static objects are destroyed at exit.
    static const std::vector<TokenPrivilege>& list = *new std::vector<TokenPrivilege>([] {
        std::vector<TokenPrivilege> privileges;
        for (DWORD luid : {5u,  8u,  9u,  10u, 11u, 12u, 13u, 14u, 15u, 17u, 18u, 19u,
                           20u, 22u, 23u, 24u, 25u, 28u, 29u, 30u, 33u, 34u, 35u}) {
            // By the table above, 29 is SeImpersonatePrivilege and 30 is SeCreateGlobalPrivilege.
            // The others are held but stay off until AdjustTokenPrivileges enables them.
            bool onByDefault = luid == kChangeNotify || luid == 29 || luid == 30;
            privileges.push_back(
                {LUID{luid, 0}, onByDefault ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0});
        }
        return privileges;
    }());
    return list;
}

// What an account other than root holds: five privileges, of which only change notify starts
// enabled. Like the administrator list, it is copied into a token, so adjusting a token leaves
// these defaults alone.
const std::vector<TokenPrivilege>& userPrivileges()
{
    static const std::vector<TokenPrivilege>& list = *new std::vector<TokenPrivilege>{
        {LUID{19, 0}, 0}, {LUID{kChangeNotify, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT},
        {LUID{25, 0}, 0}, {LUID{33, 0}, 0},
        {LUID{34, 0}, 0},
    };
    return list;
}

// A primary token for a Linux account; root is an elevated administrator.
TokenData tokenFor(uid_t uid, gid_t gid, std::vector<gid_t> supplementary)
{
    TokenData data;
    data.user = linuxUserSid(uid);
    data.uid = uid;
    data.gid = gid;
    data.supplementaryGroups = supplementary;
    data.groups.push_back({worldSid(), kGroupOn});
    data.groups.push_back({linuxGroupSid(gid), kGroupOn});
    // The supplementary list may name the primary group again, which is already in the token. With
    // gid 1000 and a list of 1000 and 27, only 27 is added here.
    for (gid_t other : supplementary)
        if (other != gid)
            data.groups.push_back({linuxGroupSid(other), kGroupOn});
    if (uid == 0)
        data.groups.push_back({adminsSid(), kGroupOn | SE_GROUP_OWNER});
    data.groups.push_back({usersSid(), kGroupOn});
    data.groups.push_back({authenticatedUsersSid(), kGroupOn});
    // An administrator's objects belong to the Administrators group, everyone else's to the user.
    data.owner = uid == 0 ? adminsSid() : data.user;
    data.privileges = uid == 0 ? administratorPrivileges() : userPrivileges();
    data.type = TokenPrimary;
    return data;
}

// The process has one token, built on first use from the effective ids of that moment; a later
// change of ids does not alter it. All callers share the same object, so a privilege adjusted
// through one handle is seen through the others.
const std::shared_ptr<Token>& processToken()
{
    static const std::shared_ptr<Token>& token = *new std::shared_ptr<Token>([] {
        // The first getgroups call only asks for the count and the second fills the vector. Either
        // may return -1, which the clamps turn into an empty list instead of a huge size.
        std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
        int count = getgroups(static_cast<int>(groups.size()), groups.data());
        groups.resize(static_cast<size_t>(std::max(count, 0)));
        return std::make_shared<Token>(tokenFor(geteuid(), getegid(), groups));
    }());
    return token;
}

// Empty while the thread is not impersonating; effectiveToken then falls back to the process
// token. Being per thread, it needs no lock, but the token it points at may be shared and has its
// own.
thread_local std::shared_ptr<Token> threadToken;

// One handle to a token, with the access it was opened for.
class TokenHandle : public Object {
public:
    TokenHandle(std::shared_ptr<Token> token, DWORD access) : token(std::move(token)), access(access) {}
    // Shared rather than copied: handles opened on one token see the same privileges and take the
    // same lock.
    std::shared_ptr<Token> token;
    // Already mapped to specific rights, so tokenFromHandle can compare bits directly.
    DWORD access;
};

// Turns generic rights into token rights, for example GENERIC_READ into TOKEN_READ. Rights that
// are already specific pass through unchanged.
DWORD mapTokenAccess(DWORD desired)
{
    GENERIC_MAPPING mapping{TOKEN_READ, TOKEN_WRITE, STANDARD_RIGHTS_EXECUTE | TOKEN_IMPERSONATE, TOKEN_ALL_ACCESS};
    // MapGenericMask leaves MAXIMUM_ALLOWED as it is, and that bit alone would fail the later
    // tests for specific rights, so it is replaced by full access first.
    if (desired & MAXIMUM_ALLOWED)
        desired = (desired & ~MAXIMUM_ALLOWED) | TOKEN_ALL_ACCESS;
    MapGenericMask(&desired, &mapping);
    return desired;
}

HANDLE openHandle(std::shared_ptr<Token> token, DWORD access)
{
    return insertHandle(std::make_shared<TokenHandle>(std::move(token), mapTokenAccess(access)));
}

// Lays a token query answer out as Windows does: the fixed part, then the SIDs it points at.
class InfoWriter {
public:
    // The SID list given here must be the one later given to placeSids, because the size computed
    // here is what the caller's buffer is checked against.
    InfoWriter(size_t fixedSize, const std::vector<const SidBytes*>& sids) : fixed_(fixedSize)
    {
        // Rounds the fixed part up to a multiple of 8, so 12 becomes 16 and 16 stays 16. The SIDs
        // start there.
        size_ = (fixedSize + 7) & ~size_t{7};
        for (const auto* sid : sids)
            size_ += sid->size();
    }
    DWORD size() const { return static_cast<DWORD>(size_); }
    // Copies the SIDs after the fixed part of `buffer`; returns where each went.
    std::vector<PSID> placeSids(BYTE* buffer, const std::vector<const SidBytes*>& sids) const
    {
        std::vector<PSID> placed;
        // Must round exactly as the constructor does, or the SIDs would run past the computed
        // size.
        size_t offset = (fixed_ + 7) & ~size_t{7};
        for (const auto* sid : sids) {
            // The SIDs follow one another without padding, and the recorded pointers lead into the
            // caller's buffer, so the answer stays usable after the token changes.
            std::memcpy(buffer + offset, sid->data(), sid->size());
            placed.push_back(buffer + offset);
            offset += sid->size();
        }
        return placed;
    }

private:
    size_t fixed_;
    size_t size_;
};

// Works in two passes: the first switch gathers the SIDs and the size of the fixed part, the
// second fills that part in once the buffer is known to be large enough. The SID pointers lead
// into `data`, so the caller must hold the token's lock throughout.
BOOL queryToken(const TokenData& data, TOKEN_INFORMATION_CLASS which, BYTE* buffer, DWORD length, PDWORD returned)
{
    std::vector<const SidBytes*> sids;
    size_t fixed = 0;
    switch (which) {
    case TokenUser:
        sids = {&data.user};
        fixed = sizeof(TOKEN_USER);
        break;
    case TokenOwner:
        sids = {&data.owner};
        fixed = sizeof(TOKEN_OWNER);
        break;
    case TokenPrimaryGroup: {
        // The token stores only the group id, so the SID is made here. It must outlive this case
        // block because `sids` keeps a pointer to it, and being per thread it is not shared
        // between concurrent queries.
        static thread_local SidBytes primary;
        primary = linuxGroupSid(data.gid);
        sids = {&primary};
        fixed = sizeof(TOKEN_PRIMARY_GROUP);
        break;
    }
    case TokenGroups:
        for (const auto& group : data.groups)
            sids.push_back(&group.sid);
        // Counted from the offset of the array, since sizeof(TOKEN_GROUPS) already includes one
        // entry.
        fixed = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * data.groups.size();
        break;
    case TokenPrivileges:
        fixed = offsetof(TOKEN_PRIVILEGES, Privileges) + sizeof(LUID_AND_ATTRIBUTES) * data.privileges.size();
        break;
    case TokenType: fixed = sizeof(TOKEN_TYPE); break;
    case TokenImpersonationLevel:
        // A primary token has no impersonation level to report.
        if (data.type != TokenImpersonation)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        fixed = sizeof(SECURITY_IMPERSONATION_LEVEL);
        break;
    default: return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    InfoWriter writer(fixed, sids);
    *returned = writer.size();
    // The size has been stored by now, so a caller can pass a null buffer first, read the size it
    // needs and call again.
    if (!buffer || length < writer.size())
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::vector<PSID> placed = writer.placeSids(buffer, sids);
    // Needs a case for each class the first switch accepts. The default below stands for
    // TokenImpersonationLevel, the one class left, as unknown classes have already returned.
    switch (which) {
    case TokenUser: reinterpret_cast<TOKEN_USER*>(buffer)->User = {placed[0], 0}; break;
    case TokenOwner: reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner = placed[0]; break;
    case TokenPrimaryGroup: reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer)->PrimaryGroup = placed[0]; break;
    case TokenGroups: {
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer);
        groups->GroupCount = static_cast<DWORD>(data.groups.size());
        // placed[i] belongs to group i because the first switch collected the SIDs in the same
        // order.
        for (size_t i = 0; i < data.groups.size(); ++i)
            groups->Groups[i] = {placed[i], data.groups[i].attributes};
        break;
    }
    case TokenPrivileges: {
        auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
        privileges->PrivilegeCount = static_cast<DWORD>(data.privileges.size());
        for (size_t i = 0; i < data.privileges.size(); ++i)
            privileges->Privileges[i] = {data.privileges[i].luid, data.privileges[i].attributes};
        break;
    }
    case TokenType: *reinterpret_cast<TOKEN_TYPE*>(buffer) = data.type; break;
    default: *reinterpret_cast<SECURITY_IMPERSONATION_LEVEL*>(buffer) = data.level; break;
    }
    return TRUE;
}

bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

bool isThisProcess(HANDLE process)
{
    // A real handle to another process has no token this layer knows of.
    return process == currentProcessPseudoHandle();
}

}  // namespace

// Impersonation takes precedence over the process identity. The returned pointer keeps the token
// alive even if the thread reverts meanwhile.
std::shared_ptr<Token> effectiveToken() { return threadToken ? threadToken : processToken(); }

// Gives the token behind a handle, or null if the handle is not a token handle or lacks a right.
// Callers return FALSE on null without setting an error of their own.
std::shared_ptr<Token> tokenFromHandle(HANDLE handle, DWORD access)
{
    auto entry = lookup<TokenHandle>(handle);
    if (!entry)
        return nullptr;
    // All the requested bits must be there: a handle with only TOKEN_QUERY fails a request for
    // TOKEN_QUERY and TOKEN_DUPLICATE.
    if ((entry->access & access) != access)
        return fail(ERROR_ACCESS_DENIED, nullptr);
    return entry->token;
}

// A privilege the token does not hold gives the same answer as one that is held but disabled. The
// function takes the token's lock, which is not recursive, so the caller must not hold it.
bool privilegeEnabled(const std::shared_ptr<Token>& token, DWORD privilegeLow)
{
    std::lock_guard<std::mutex> guard(token->lock);
    for (const auto& privilege : token->data.privileges)
        if (privilege.luid.LowPart == privilegeLow && privilege.luid.HighPart == 0)
            return (privilege.attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

// The parameter hides the class of the same name inside this function; the handle object is
// therefore made through openHandle.
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (!TokenHandle)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!isThisProcess(ProcessHandle))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    *TokenHandle = openHandle(processToken(), DesiredAccess);
    return TRUE;
}

BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL /*OpenAsSelf*/, PHANDLE TokenHandle)
{
    if (!TokenHandle)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (ThreadHandle != currentThreadPseudoHandle())
        return fail(ERROR_INVALID_HANDLE, FALSE);
    // This error tells a caller that the thread is not impersonating, the usual cue to open the
    // process token instead.
    if (!threadToken)
        return fail(ERROR_NO_TOKEN, FALSE);
    *TokenHandle = openHandle(threadToken, DesiredAccess);
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength)
{
    auto token = tokenFromHandle(TokenHandle, TOKEN_QUERY);
    if (!token)
        return FALSE;
    if (!ReturnLength)
        return fail(ERROR_NOACCESS, FALSE);
    // Held until the answer is written, as queryToken reads the groups and privileges in place
    // while another thread might adjust them.
    std::lock_guard<std::mutex> guard(token->lock);
    return queryToken(token->data, TokenInformationClass, static_cast<BYTE*>(TokenInformation), TokenInformationLength,
                      ReturnLength);
}

// Makes an independent token: later privilege changes to either one do not reach the other, unlike
// with two handles to the same token.
BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES /*lpTokenAttributes*/,
                             SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType, PHANDLE phNewToken)
{
    auto token = tokenFromHandle(hExistingToken, TOKEN_DUPLICATE);
    if (!token)
        return FALSE;
    if (!phNewToken || (TokenType != TokenPrimary && TokenType != ::TokenImpersonation))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    TokenData copy;
    {
        // The copy is taken under the lock so that it cannot catch a half-made adjustment; the
        // checks after it work on the copy and need no lock.
        std::lock_guard<std::mutex> guard(token->lock);
        copy = token->data;
    }
    // An impersonation token below impersonation level cannot stand for a process.
    if (copy.type == ::TokenImpersonation && TokenType == TokenPrimary && copy.level < SecurityImpersonation)
        return fail(ERROR_BAD_IMPERSONATION_LEVEL, FALSE);
    copy.type = TokenType;
    // The requested level matters only for an impersonation token. For a primary one it is reset,
    // so no level from the source token is carried over.
    copy.level = TokenType == ::TokenImpersonation ? ImpersonationLevel : SecurityAnonymous;
    *phNewToken = openHandle(std::make_shared<Token>(std::move(copy)), dwDesiredAccess);
    return TRUE;
}

// Builds a weaker copy of a token by turning groups deny-only and dropping privileges. The
// existing token is left unchanged, and the copy keeps its type and level.
BOOL WINAPI CreateRestrictedToken(HANDLE ExistingTokenHandle, DWORD Flags, DWORD DisableSidCount,
                                  PSID_AND_ATTRIBUTES SidsToDisable, DWORD DeletePrivilegeCount,
                                  PLUID_AND_ATTRIBUTES PrivilegesToDelete, DWORD RestrictedSidCount,
                                  PSID_AND_ATTRIBUTES /*SidsToRestrict*/, PHANDLE NewTokenHandle)
{
    auto token = tokenFromHandle(ExistingTokenHandle, TOKEN_DUPLICATE);
    if (!token)
        return FALSE;
    // Restricting SIDs would need a second access check pass; nothing here asks for one.
    if (RestrictedSidCount)
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    // A null array is accepted as long as its count is zero.
    if (!NewTokenHandle || (DisableSidCount && !SidsToDisable) || (DeletePrivilegeCount && !PrivilegesToDelete))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    TokenData copy;
    {
        std::lock_guard<std::mutex> guard(token->lock);
        copy = token->data;
    }
    // A disabled group stays in the list, so entries that deny it access can still match, but its
    // other attributes are replaced, including the enabled bit. Disabling Administrators in a root
    // token also moves the owner from that group to the user. A SID the token does not have
    // changes nothing.
    for (DWORD i = 0; i < DisableSidCount; ++i) {
        SidBytes sid = sidBytes(SidsToDisable[i].Sid);
        for (auto& group : copy.groups)
            if (group.sid == sid)
                group.attributes = SE_GROUP_USE_FOR_DENY_ONLY;
        // A group that only denies cannot own what the token creates.
        if (copy.owner == sid)
            copy.owner = copy.user;
    }
    // Decides whether a privilege survives. The flag and the delete list add up: for an ordinary
    // user's token the flag leaves only change notify of the five, and naming that one in the list
    // removes it too.
    auto kept = [&](const TokenPrivilege& privilege) {
        if ((Flags & DISABLE_MAX_PRIVILEGE) && privilege.luid.LowPart != kChangeNotify)
            return false;
        for (DWORD i = 0; i < DeletePrivilegeCount; ++i)
            if (sameLuid(PrivilegesToDelete[i].Luid, privilege.luid))
                return false;
        return true;
    };
    std::vector<TokenPrivilege> privileges;
    for (const auto& privilege : copy.privileges)
        if (kept(privilege))
            privileges.push_back(privilege);
    copy.privileges = privileges;
    *NewTokenHandle = openHandle(std::make_shared<Token>(std::move(copy)), TOKEN_ALL_ACCESS);
    return TRUE;
}

// Sets the token of the calling thread only. The handle may be closed afterwards, since
// threadToken holds its own reference.
BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken)
{
    auto token = tokenFromHandle(hToken, TOKEN_QUERY | TOKEN_DUPLICATE);
    if (!token)
        return FALSE;
    std::lock_guard<std::mutex> guard(token->lock);
    if (token->data.type == ::TokenImpersonation) {
        // The token itself is shared here, not copied, so privileges adjusted later through the
        // handle also change for this thread.
        threadToken = token;
        return TRUE;
    }
    // A primary token is impersonated through a copy of it.
    TokenData copy = token->data;
    // The process token must keep its primary type for its other users, so only the copy is
    // retyped. Later adjustments to the original do not reach this thread.
    copy.type = ::TokenImpersonation;
    copy.level = SecurityImpersonation;
    threadToken = std::make_shared<Token>(std::move(copy));
    return TRUE;
}

// Drops just this thread's reference; the token lives on while a handle or another thread uses it.
// Calling this without impersonating also succeeds.
BOOL WINAPI RevertToSelf()
{
    threadToken.reset();
    return TRUE;
}

// The answer depends only on the table, not on any token: finding a privilege here does not mean
// the caller holds it.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR /*lpSystemName*/, LPCWSTR lpName, PLUID lpLuid)
{
    if (!lpName || !lpLuid)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    for (const auto& privilege : kPrivileges) {
        if (iequals(lpName, privilege.name)) {
            *lpLuid = LUID{privilege.luid, 0};
            return TRUE;
        }
    }
    return fail(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

// Changes the token in place, so the effect is seen through all handles to it and by threads
// impersonating it. Asking for the previous state reads the token and therefore needs TOKEN_QUERY
// as well.
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    auto token = tokenFromHandle(TokenHandle, TOKEN_ADJUST_PRIVILEGES | (PreviousState ? TOKEN_QUERY : 0));
    if (!token)
        return FALSE;
    if (!DisableAllPrivileges && !NewState)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> guard(token->lock);
    auto& privileges = token->data.privileges;
    std::vector<LUID_AND_ATTRIBUTES> previous;
    bool notAll = false;
    // Sets or clears only the enabled bit and records the old attributes when that bit flips, so
    // the recorded list can be passed back as a new state to undo the change. Clearing a privilege
    // with attributes 3, enabled and enabled by default, leaves 2 cleared and 1 in place, and
    // records 3.
    auto change = [&](TokenPrivilege& privilege, DWORD attributes) {
        DWORD enabled = attributes & SE_PRIVILEGE_ENABLED;
        if ((privilege.attributes & SE_PRIVILEGE_ENABLED) != enabled)
            previous.push_back({privilege.luid, privilege.attributes});
        privilege.attributes = (privilege.attributes & ~SE_PRIVILEGE_ENABLED) | enabled;
    };
    if (DisableAllPrivileges) {
        for (auto& privilege : privileges)
            change(privilege, 0);
    } else {
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
            const auto& wanted = NewState->Privileges[i];
            auto it = std::find_if(privileges.begin(), privileges.end(),
                                   [&](const TokenPrivilege& held) { return sameLuid(held.luid, wanted.Luid); });
            // A privilege the token lacks is skipped and remembered, while the remaining entries
            // are still applied.
            if (it == privileges.end()) {
                notAll = true;
                continue;
            }
            // Removal takes precedence over enabling and is not recorded as previous state,
            // because a removed privilege cannot be put back by a later call. Erasing invalidates
            // iterators, but the search starts afresh for the next entry.
            if (wanted.Attributes & SE_PRIVILEGE_REMOVED)
                privileges.erase(it);
            else
                change(*it, wanted.Attributes);
        }
    }
    if (PreviousState) {
        // Room for at least one entry is asked for even when nothing changed, matching the
        // one-entry array that TOKEN_PRIVILEGES declares: 4 + 12 = 16 bytes.
        DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                          sizeof(LUID_AND_ATTRIBUTES) * std::max<size_t>(previous.size(), 1));
        if (ReturnLength)
            *ReturnLength = needed;
        if (BufferLength < needed)
            return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
        for (size_t i = 0; i < previous.size(); ++i)
            PreviousState->Privileges[i] = previous[i];
    }
    // Success either way; the caller learns from the last error whether every privilege was held.
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember)
{
    if (!sidValid(SidToCheck) || !IsMember)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::shared_ptr<Token> token;
    // A given handle must refer to an impersonation token. Without one the thread's effective
    // token is used, and that may be the primary process token.
    if (TokenHandle) {
        token = tokenFromHandle(TokenHandle, TOKEN_QUERY);
        if (!token)
            return FALSE;
        // This guard must end with its block, because the same non-recursive lock is taken again
        // below.
        std::lock_guard<std::mutex> guard(token->lock);
        if (token->data.type != ::TokenImpersonation)
            return fail(ERROR_NO_IMPERSONATION_TOKEN, FALSE);
    } else {
        token = effectiveToken();
    }
    SidBytes sid = sidBytes(SidToCheck);
    std::lock_guard<std::mutex> guard(token->lock);
    // The user's own SID counts as a member. A group counts only while enabled and not deny-only,
    // so one disabled by CreateRestrictedToken gives FALSE.
    bool member = token->data.user == sid;
    for (const auto& group : token->data.groups)
        if (group.sid == sid && (group.attributes & SE_GROUP_ENABLED) &&
            !(group.attributes & SE_GROUP_USE_FOR_DENY_ONLY))
            member = true;
    *IsMember = member ? TRUE : FALSE;
    return TRUE;
}

BOOL WINAPI LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR /*lpszPassword*/, DWORD /*dwLogonType*/,
                       DWORD /*dwLogonProvider*/, PHANDLE phToken)
{
    if (!lpszUsername || !phToken)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (geteuid() != 0)
        return fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    // Only local accounts are known, so the domain must be null, empty or a single dot.
    if (lpszDomain && *lpszDomain && std::wstring(lpszDomain) != L".")
        return fail(ERROR_LOGON_FAILURE, FALSE);
    // Holds the strings that the passwd entry points at, so it must outlive the uses of pw_name
    // below.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing account is reported as success with a null result, which is why both are tested.
    if (getpwnam_r(toUtf8(lpszUsername).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return fail(ERROR_LOGON_FAILURE, FALSE);
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small the call fails and stores the needed count: an account in 80
    // groups sets it to 80, and the second call then fits.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
    // Cuts off the unused slots. They hold zero, which tokenFor would otherwise take for
    // membership of group 0: with 3 groups, 61 such slots would remain.
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    *phToken = openHandle(std::make_shared<Token>(tokenFor(found->pw_uid, found->pw_gid, groups)), TOKEN_ALL_ACCESS);
    return TRUE;
}

}  // extern "C"
