/*
 * Works on the calling thread's or the process's token and on the owner and DACL of named objects.
 * The path through most of it is takeOwnershipAndGrant: it makes the process's owner the object's
 * owner, reads the current DACL, strips the denials that would hit this process, and writes the
 * result through setSecurity. Taking ownership has a lasting effect, as the privilege enabled for
 * it is not disabled again. Failures of the system calls are thrown with the object or privilege
 * they concern.
 */
#include "platform/object_security.h"

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "core/exception.h"
#include "core/format.h"
#include "core/win32_error.h"
#include "platform/sid.h"
#include "platform/token.h"

namespace RunTime {

namespace {

constexpr DWORD kFirstGroupsBlock = 256;
constexpr wchar_t kTakeOwnership[] = L"SeTakeOwnershipPrivilege";

// Messages show the name without the long-path prefix the caller may have added.
std::wstring shownName(const wchar_t* objectName)
{
    std::wstring name = objectName ? objectName : L"";
    // A name shorter than four characters is compared as far as it goes, so an empty one is fine.
    // `\\?\C:\data` is shown as `C:\data`.
    if (name.compare(0, 4, L"\\\\?\\") == 0)
        return name.substr(4);
    return name;
}

// The impersonated caller's own rights decide whether its token opens: the privileges are its.
UniqueHandle openPrivilegeToken(DWORD access, const char* function, int threadLine, int processLine)
{
    return openThreadOrProcessToken(
        access, false,
        {function, L"Unable to open a thread token", threadLine, L"Unable to open a process token", processLine});
}

// A LUID is one 64-bit value split in two parts, so both halves have to agree.
bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// With countDenyOnly false a matching group flagged for denials only is passed over and the search
// goes on. No other attribute is looked at.
bool hasGroup(const TOKEN_GROUPS* groups, PSID sid, bool countDenyOnly)
{
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if (!countDenyOnly && (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY))
            continue;
        if (EqualSid(group.Sid, sid))
            return true;
    }
    return false;
}

}  // namespace

void Access::enablePrivilege(const std::wstring& name)
{
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
        THROW_LAST_ERROR(formatString(L"Unable to find privilege (%s)", name), "RunTime::Access::enablePrivilege", 34);
    const UniqueHandle token = openPrivilegeToken(TOKEN_ADJUST_PRIVILEGES, "RunTime::Access::enablePrivilege", 41, 44);
    adjustPrivilege(token.get(), luid, true, formatString(L"Unable to adjust privilege (%s)", name),
                    "RunTime::Access::enablePrivilege", 55);
}

// True when the token lists the privilege, enabled or not, which is what setOwner needs to know
// before enabling it. A name the system does not know throws instead of answering false.
bool Access::privilegeExist(const wchar_t* name)
{
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, name, &luid))
        THROW_LAST_ERROR(formatString(L"The privilege (%s) is not found", name), "RunTime::Access::privilegeExist", 64);
    UniqueHandle token = openPrivilegeToken(TOKEN_QUERY, "RunTime::Access::privilegeExist", 70, 73);
    DWORD length = 0;
    // The call without a buffer is expected to fail; it is made for the size it leaves in length.
    // Only another error is a real failure.
    if (!GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &length) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        THROW_LAST_ERROR(L"Unable to get token privileges", "RunTime::Access::privilegeExist", 78);
    // At least one byte is requested, because malloc(0) may return null and would then pass for a
    // lack of memory.
    UniqueHeap block(std::malloc(std::max<DWORD>(length, 1)));
    if (!block)
        throw vexception(formatString(L"Unable to allocate memory for token privileges (%d) bytes", length),
                         THROW_SITE("RunTime::Access::privilegeExist", 82));
    THROW_IF_WIN32_BOOL_FALSE(GetTokenInformation(token.get(), TokenPrivileges, block.get(), length, &length),
                              L"Unable to get token privileges", "RunTime::Access::privilegeExist", 85);
    const auto* privileges = static_cast<const TOKEN_PRIVILEGES*>(block.get());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
        if (sameLuid(privileges->Privileges[i].Luid, luid))
            return true;
    return false;
}

// Tries a 256-byte block first and repeats the call only when the list is larger: if 900 bytes are
// needed, length comes back as 900 and the second block has that size. The SIDs in the answer
// point into the same block, so they are valid only as long as it lives.
TokenGroupsBlock Access::tokenGroups(HANDLE token)
{
    DWORD length = kFirstGroupsBlock;
    TokenGroupsBlock groups(static_cast<TOKEN_GROUPS*>(Sid::allocateBuffer(length)));
    if (GetTokenInformation(token, TokenGroups, groups.get(), length, &length))
        return groups;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        THROW_LAST_ERROR(L"Unable to get token information", "RunTime::Access::tokenGroups", 101);
    groups.reset(static_cast<TOKEN_GROUPS*>(Sid::allocateBuffer(length)));
    THROW_IF_WIN32_BOOL_FALSE(GetTokenInformation(token, TokenGroups, groups.get(), length, &length),
                              L"Unable to get token information", "RunTime::Access::tokenGroups", 105);
    return groups;
}

TokenGroupsBlock Access::processTokenGroups(HANDLE process)
{
    UniqueHandle token = openReadToken(process, "RunTime::Access::processTokenGroups", 112);
    return tokenGroups(token.get());
}

Acl Access::getSecurity(const wchar_t* objectName, SE_OBJECT_TYPE objectType)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetNamedSecurityInfoW(objectName, objectType, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                               &dacl, nullptr, &descriptor);
    // This API returns its error code directly, so the code thrown is result and not GetLastError.
    if (result != ERROR_SUCCESS)
        THROW_WIN32(result, formatString(L"Unable to get the object (%s) security info", shownName(objectName)),
                    "RunTime::Access::getSecurity", 124);
    // dacl points into this descriptor, which is freed on return, so the entries must be taken
    // over into acl before that.
    UniqueLocal owned(descriptor);
    // No DACL grants everyone everything.
    if (!dacl)
        return Acl::everyoneFullAccess();
    Acl acl;
    acl.clear();
    acl.copy(dacl);
    return acl;
}

// The new owner comes from the process token even while the thread impersonates, whereas the
// privilege is sought in the thread's token first. An owner may read and rewrite the DACL whatever
// its entries say, which is why setSecurity and takeOwnershipAndGrant rely on this call.
void Access::setOwner(const wchar_t* objectName, SE_OBJECT_TYPE objectType)
{
    // A token without the privilege goes on without it; the privilege stays enabled.
    if (privilegeExist(kTakeOwnership))
        enablePrivilege(kTakeOwnership);
    Sid owner;
    owner.loadFromProcessOwner(GetCurrentProcess());
    const DWORD result = SetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), objectType, OWNER_SECURITY_INFORMATION,
                                               owner.get(), nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS)
        THROW_WIN32(result, formatString(L"Unable to set the object (%s) owner", shownName(objectName)),
                    "RunTime::Access::setOwner", 147);
}

// Being protected, the written DACL takes no inheritable entries from the parent. A denied write
// is repeated once after setOwner; the object then keeps its new owner even if the second write
// fails, and an error from setOwner itself is thrown in place of the denial.
void Access::setSecurity(const wchar_t* objectName, SE_OBJECT_TYPE objectType, const Acl& acl)
{
    Acl list = Acl::withoutUnmappedSids(acl.get());
    auto write = [&] {
        return SetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), objectType,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     list.get(), nullptr);
    };
    DWORD result = write();
    if (result == ERROR_ACCESS_DENIED) {
        setOwner(objectName, objectType);
        result = write();
    }
    if (result != ERROR_SUCCESS)
        THROW_WIN32(result, formatString(L"Unable to set the object (%s) security info", shownName(objectName)),
                    "RunTime::Access::setSecurity", 166);
}

// Works on a copy, removing one SID's denials at a time, so each strip builds on the one before.
// Groups are taken whatever their attributes, since a group held for denials only still makes a
// denial count.
Acl Access::withoutOwnDenials(const Acl& acl)
{
    Acl result;
    result.clear();
    result.copy(acl.get());
    auto strip = [&](PSID sid) { result.copy(Acl::withoutSid(result, sid, true).get()); };

    // A denial for Everyone is the object's rule for every account, not this token's own: it stays.
    const Sid everyone = Sid::everyone();
    TokenGroupsBlock groups = processTokenGroups(GetCurrentProcess());
    for (DWORD i = 0; i < groups.get()->GroupCount; ++i)
        if (!EqualSid(groups.get()->Groups[i].Sid, everyone.get()))
            strip(groups.get()->Groups[i].Sid);
    // The token's group list does not include its user, so the user needs a pass of its own, as
    // does an owner that differs from the user.
    Sid user;
    user.loadFromProcess(GetCurrentProcess());
    strip(user.get());
    Sid owner;
    owner.loadFromProcessOwner(GetCurrentProcess());
    if (!EqualSid(owner.get(), user.get()))
        strip(owner.get());
    // LocalSystem is included even when the process runs under another account, because
    // takeOwnershipAndGrant grants it access that a denial could cancel.
    strip(Sid::system().get());
    return result;
}

// Ownership comes first, since it gives the right to read the DACL that getSecurity needs. An
// object without a DACL is read as full access for everyone, so others do not lose access when a
// real list is written.
void Access::takeOwnershipAndGrant(const wchar_t* objectName, SE_OBJECT_TYPE objectType, DWORD mask)
{
    setOwner(objectName, objectType);
    Sid owner;
    owner.loadFromProcessOwner(GetCurrentProcess());
    const Sid system = Sid::system();

    Acl grants;
    grants.clear();
    Ace entry;
    entry.init(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, mask, owner);
    grants.add(&entry, 1);
    entry.init(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, mask, system);
    grants.add(&entry, 1);

    Acl current = getSecurity(objectName, objectType);
    // For files, generic rights are mapped to the specific ones while merging, so that two
    // spellings of the same right can be treated alike. Other object types have no mapping here.
    MaskMapping mapping = objectType == SE_FILE_OBJECT ? mapFileGenericRights : nullptr;
    Acl merged = Acl::mergeMasks(Acl::mergeFlags(current, mapping), mapping);
    Acl kept = withoutOwnDenials(merged);

    Acl final;
    final.clear();
    final.copy(grants.get());
    final.expand(kept.get(), nullptr, 0);
    final.add(kept.get());
    setSecurity(objectName, objectType, final);
}

bool Access::isAdministrator(HANDLE token)
{
    TokenGroupsBlock groups = token ? tokenGroups(token) : processTokenGroups(GetCurrentProcess());
    // A filtered administrator token holds the group for denials only: that is no administrator.
    return hasGroup(groups.get(), Sid::admins().get(), false);
}

// The order decides: a token in both Administrators and Users answers Administrators (0). One in
// none of the three groups counts as Users (1).
DWORD Access::builtinGroup(HANDLE token)
{
    TokenGroupsBlock groups = tokenGroups(token);
    // Groups held for denials only do not make the token a member.
    if (hasGroup(groups.get(), Sid::admins().get(), false))
        return Administrators;
    if (hasGroup(groups.get(), Sid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS).get(),
                 false))
        return Users;
    if (hasGroup(groups.get(),
                 Sid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS).get(), false))
        return Guests;
    return Users;
}

}  // namespace RunTime
