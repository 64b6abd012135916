// Privileges, token groups, and the owner and DACL of named objects.
#pragma once

#include <string>

#include <windows.h>
#include <aclapi.h>

#include "core/unique_resource.h"
#include "platform/acl.h"

namespace RunTime {

// A TOKEN_GROUPS block on the C heap.
using TokenGroupsBlock = UniqueResource<TOKEN_GROUPS*, unique_resource_detail::freeHeap>;

class Access {
public:
    // Built-in groups, as builtinGroup answers.
    static constexpr DWORD Administrators = 0;
    static constexpr DWORD Users = 1;
    static constexpr DWORD Guests = 2;

    // In the calling thread's token, or the process token when the thread has none.
    static void enablePrivilege(const std::wstring& name);
    static bool privilegeExist(const wchar_t* name);

    static TokenGroupsBlock tokenGroups(HANDLE token);
    static TokenGroupsBlock processTokenGroups(HANDLE process);

    static Acl getSecurity(const wchar_t* objectName, SE_OBJECT_TYPE objectType);
    static void setOwner(const wchar_t* objectName, SE_OBJECT_TYPE objectType);
    // Writes the list, without entries of deleted accounts, as the object's protected DACL.
    static void setSecurity(const wchar_t* objectName, SE_OBJECT_TYPE objectType, const Acl& acl);
    // Takes the object over and grants `mask` to the owner and LocalSystem, keeping what others hold.
    static void takeOwnershipAndGrant(const wchar_t* objectName, SE_OBJECT_TYPE objectType, DWORD mask);
    static Acl withoutOwnDenials(const Acl& acl);

    // Null: the current thread's token, else the process token.
    static bool isAdministrator(HANDLE token);
    static DWORD builtinGroup(HANDLE token);
};

}  // namespace RunTime
