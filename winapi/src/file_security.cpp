// SetFileSecurityW over the named-object security of files: the descriptor's parts are taken
// from either of its two forms and applied as SetNamedSecurityInfoW applies them.
#include "internal.h"

#include <aclapi.h>

#include <cstring>

namespace {

// A part of a self-relative descriptor, stored at the offset that its field holds.
template <typename T>
T* relativePart(BYTE* descriptor, size_t field)
{
    DWORD offset;
    std::memcpy(&offset, descriptor + field, sizeof offset);
    return offset ? reinterpret_cast<T*>(descriptor + offset) : nullptr;
}

}  // namespace

extern "C" {

BOOL WINAPI SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR pSecurityDescriptor)
{
    if (!lpFileName || !pSecurityDescriptor)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    auto* bytes = static_cast<BYTE*>(pSecurityDescriptor);
    SECURITY_DESCRIPTOR_CONTROL control;
    std::memcpy(&control, bytes + 2, sizeof control);
    PSID owner, group;
    PACL dacl;
    if (control & SE_SELF_RELATIVE) {
        owner = relativePart<void>(bytes, 4);
        group = relativePart<void>(bytes, 8);
        dacl = relativePart<ACL>(bytes, 16);
    } else {
        const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
        owner = absolute->Owner;
        group = absolute->Group;
        dacl = absolute->Dacl;
    }
    if (!(control & SE_DACL_PRESENT))
        dacl = nullptr;
    std::wstring name(lpFileName);
    const DWORD error =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, SecurityInformation, owner, group, dacl, nullptr);
    if (error != ERROR_SUCCESS)
        return winapi::fail(error, FALSE);
    return TRUE;
}

}  // extern "C"
