// SIDs, explicit-access lists and absolute security descriptors, built byte for byte as Windows
// lays them out. Nothing here is enforced: Linux has no matching access check for kernel objects.
#include "internal.h"

#include <aclapi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr BYTE kMaxAllocatedSubAuthorities = 8;

DWORD sidLength(const SID* sid) { return static_cast<DWORD>(8 + 4 * sid->SubAuthorityCount); }

bool validSid(const void* sid)
{
    auto* s = static_cast<const SID*>(sid);
    return s && s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// The ACE an explicit entry becomes; false when the entry is not one this layer can express.
struct AceSource {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    const SID* sid;
};

DWORD aceFor(const EXPLICIT_ACCESS_W& entry, std::vector<AceSource>& aces)
{
    const TRUSTEE_W& trustee = entry.Trustee;
    if (trustee.pMultipleTrustee || trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE)
        return ERROR_INVALID_PARAMETER;
    // Account names would need the account database; every caller here names its trustee by SID.
    if (trustee.TrusteeForm != TRUSTEE_IS_SID)
        return ERROR_NOT_SUPPORTED;
    if (!validSid(trustee.ptstrName))
        return ERROR_INVALID_PARAMETER;
    auto* sid = reinterpret_cast<const SID*>(trustee.ptstrName);
    BYTE flags = static_cast<BYTE>(entry.grfInheritance & VALID_INHERIT_FLAGS);
    switch (entry.grfAccessMode) {
    case NOT_USED_ACCESS:
    case REVOKE_ACCESS:  // removes the trustee's entries of an old list; there is none
        return ERROR_SUCCESS;
    case GRANT_ACCESS:
    case SET_ACCESS:
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        return ERROR_SUCCESS;
    case DENY_ACCESS:
        aces.push_back({ACCESS_DENIED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

using namespace winapi;

extern "C" {

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid)
{
    if (!pIdentifierAuthority || !pSid)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (nSubAuthorityCount > kMaxAllocatedSubAuthorities)
        return fail(ERROR_INVALID_SID, FALSE);
    const DWORD subAuthorities[kMaxAllocatedSubAuthorities] = {nSubAuthority0, nSubAuthority1, nSubAuthority2,
                                                               nSubAuthority3, nSubAuthority4, nSubAuthority5,
                                                               nSubAuthority6, nSubAuthority7};
    auto* sid = static_cast<SID*>(std::calloc(1, 8 + 4 * kMaxAllocatedSubAuthorities));
    if (!sid)
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    // Sub-authorities sit right after the 8-byte header, however many there are.
    std::memcpy(reinterpret_cast<BYTE*>(sid) + 8, subAuthorities, 4 * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid)
{
    std::free(pSid);
    return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid) { return validSid(pSid) ? TRUE : FALSE; }

DWORD WINAPI GetLengthSid(PSID pSid)
{
    if (!pSid)
        return fail(ERROR_INVALID_SID, 0u);
    return sidLength(static_cast<const SID*>(pSid));
}

BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid)
{
    if (!validSid(pSourceSid))
        return fail(ERROR_INVALID_SID, FALSE);
    DWORD length = sidLength(static_cast<const SID*>(pSourceSid));
    if (!pDestinationSid || nDestinationSidLength < length)
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memmove(pDestinationSid, pSourceSid, length);
    return TRUE;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    if (!validSid(pSid1) || !validSid(pSid2))
        return fail(ERROR_INVALID_SID, FALSE);
    SetLastError(ERROR_SUCCESS);
    DWORD length = sidLength(static_cast<const SID*>(pSid1));
    return length == sidLength(static_cast<const SID*>(pSid2)) && std::memcmp(pSid1, pSid2, length) == 0;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION, FALSE);
    if (!pSecurityDescriptor)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted)
{
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (!descriptor)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION, FALSE);
    if (descriptor->Control & SE_SELF_RELATIVE)
        return fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    if (!bDaclPresent) {
        descriptor->Control &= static_cast<WORD>(~SE_DACL_PRESENT);
        return TRUE;
    }
    descriptor->Control |= SE_DACL_PRESENT;
    descriptor->Dacl = pDacl;
    if (bDaclDefaulted)
        descriptor->Control |= SE_DACL_DEFAULTED;
    else
        descriptor->Control &= static_cast<WORD>(~SE_DACL_DEFAULTED);
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         SECURITY_DESCRIPTOR_CONTROL ControlBitsOfInterest,
                                         SECURITY_DESCRIPTOR_CONTROL ControlBitsToSet)
{
    // Only the bits of automatic inheritance are set this way; the others belong to the setters
    // of the descriptor's parts.
    constexpr WORD kSettable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED |
                               SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED;
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (!descriptor)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION, FALSE);
    if ((ControlBitsOfInterest | ControlBitsToSet) & ~kSettable)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    descriptor->Control = static_cast<WORD>((descriptor->Control & ~ControlBitsOfInterest) |
                                            (ControlBitsToSet & ControlBitsOfInterest));
    return TRUE;
}

DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl)
{
    if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries))
        return ERROR_INVALID_PARAMETER;
    // Merging into an existing list is not needed by any caller: every list here is built new.
    if (OldAcl)
        return ERROR_CALL_NOT_IMPLEMENTED;
    *NewAcl = nullptr;
    // Windows hands back no list at all for no entries.
    if (cCountOfExplicitEntries == 0)
        return ERROR_SUCCESS;

    std::vector<AceSource> aces;
    for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
        DWORD status = aceFor(pListOfExplicitEntries[i], aces);
        if (status != ERROR_SUCCESS)
            return status;
    }

    // Entries keep the order they were given in, one ACE each.
    size_t size = sizeof(ACL);
    for (const auto& ace : aces)
        size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength(ace.sid);
    if (size > 0xFFFF)
        return ERROR_INVALID_PARAMETER;
    auto* acl = static_cast<ACL*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size));
    if (!acl)
        return ERROR_NOT_ENOUGH_MEMORY;
    acl->AclRevision = ACL_REVISION;
    acl->AclSize = static_cast<WORD>(size);
    acl->AceCount = static_cast<WORD>(aces.size());
    BYTE* cursor = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (const auto& source : aces) {
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(cursor);
        DWORD length = sidLength(source.sid);
        ace->Header.AceType = source.type;
        ace->Header.AceFlags = source.flags;
        ace->Header.AceSize = static_cast<WORD>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + length);
        ace->Mask = source.mask;
        std::memcpy(cursor + offsetof(ACCESS_ALLOWED_ACE, SidStart), source.sid, length);
        cursor += ace->Header.AceSize;
    }
    *NewAcl = acl;
    return ERROR_SUCCESS;
}

}  // extern "C"
