// SIDs, access-control lists and absolute security descriptors, built byte for byte as Windows
// lays them out. The access check that uses them lives with the object security.
#include "internal.h"
#include "security_internal.h"

#include <aclapi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// AllocateAndInitializeSid takes eight sub-authority parameters, fewer than the
// SID_MAX_SUB_AUTHORITIES a SID may hold.
constexpr BYTE kMaxAllocatedSubAuthorities = 8;

// Read byte by byte: a SID inside a descriptor or an entry need not be aligned.
DWORD sidLength(const SID* sid) { return static_cast<DWORD>(8 + 4 * reinterpret_cast<const BYTE*>(sid)[1]); }

// Looks at the first two bytes only, the revision and the sub-authority count. The buffer's real
// size is unknown here, so the caller must make sure that as many bytes as sidLength computes can
// be read. Null counts as invalid.
bool validSid(const void* sid)
{
    auto* s = static_cast<const BYTE*>(sid);
    return s && s[0] == SID_REVISION && s[1] <= SID_MAX_SUB_AUTHORITIES;
}

// The ACE an explicit entry becomes; false when the entry is not one this layer can express.
struct AceSource {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    // Borrowed from the caller's entry, not copied: it must stay alive until the bytes are copied
    // into the new list.
    const SID* sid;
};

// Appends at most one ACE source for the entry. ERROR_SUCCESS does not mean that one was added:
// the modes that contribute nothing succeed as well, so the resulting list can hold fewer ACEs
// than there were entries.
DWORD aceFor(const EXPLICIT_ACCESS_W& entry, std::vector<AceSource>& aces)
{
    const TRUSTEE_W& trustee = entry.Trustee;
    if (trustee.pMultipleTrustee || trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE)
        return ERROR_INVALID_PARAMETER;
    // Account names would need the account database; every caller here names its trustee by SID.
    if (trustee.TrusteeForm != TRUSTEE_IS_SID)
        return ERROR_NOT_SUPPORTED;
    // With the SID form, ptstrName carries a SID pointer in a field typed as a string, hence the
    // check on raw bytes and the cast below.
    if (!validSid(trustee.ptstrName))
        return ERROR_INVALID_PARAMETER;
    auto* sid = reinterpret_cast<const SID*>(trustee.ptstrName);
    // Bits outside the inheritance flags are dropped here without an error, whereas addPlainAce
    // refuses flags it does not know.
    BYTE flags = static_cast<BYTE>(entry.grfInheritance & VALID_INHERIT_FLAGS);
    switch (entry.grfAccessMode) {
    case NOT_USED_ACCESS:
    case REVOKE_ACCESS:  // removes the trustee's entries of an old list; there is none
        return ERROR_SUCCESS;
    // Both modes end in the same ACE. They differ in what happens to a trustee's earlier entries,
    // and a list built new has none.
    case GRANT_ACCESS:
    case SET_ACCESS:
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        return ERROR_SUCCESS;
    case DENY_ACCESS:
        aces.push_back({ACCESS_DENIED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        return ERROR_SUCCESS;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// The entries of a list, walked from its header; null when the list is malformed.
struct AclView {
    ACL* acl;
    // Pointers into the list itself, in list order. Inserting or deleting an entry moves the bytes
    // behind them, so a view is good only until the list is changed.
    std::vector<BYTE*> entries;
    // Header plus all entries, which is also the offset where the next appended entry goes; the
    // rest up to AclSize is free.
    DWORD bytesInUse;
};

// Fills the view by stepping from entry to entry, as each one's place is known only from the sizes
// before it. The list functions below start here, so they work on offsets already checked against
// AclSize. On false the view may be partly filled and must not be used.
bool viewAcl(PACL pAcl, AclView& view)
{
    auto* acl = static_cast<ACL*>(pAcl);
    if (!acl || acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS || acl->AclSize < sizeof(ACL))
        return false;
    view.acl = acl;
    view.entries.clear();
    DWORD offset = sizeof(ACL);
    auto* base = reinterpret_cast<BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        // The header has to fit before its AceSize can be read.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize)
            return false;
        auto* header = reinterpret_cast<ACE_HEADER*>(base + offset);
        // The lower bound keeps the walk moving forward, since a size of 0 would yield the same
        // entry again; the upper bound keeps the whole entry inside the list.
        if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > acl->AclSize)
            return false;
        view.entries.push_back(base + offset);
        offset += header->AceSize;
    }
    view.bytesInUse = offset;
    return true;
}

// Builds one entry in a scratch buffer and hands it to AddAce, which checks the list and the
// revision and finds the room. Allowed and denied ACEs share one layout, so a single structure
// serves for both and only the type byte differs.
BOOL addPlainAce(PACL pAcl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID pSid)
{
    if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS | SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG))
        return winapi::fail(ERROR_INVALID_FLAGS, FALSE);
    if (!validSid(pSid))
        return winapi::fail(ERROR_INVALID_SID, FALSE);
    DWORD length = sidLength(static_cast<const SID*>(pSid));
    // The structure's SidStart is just the first DWORD of the SID, so the size counts from its
    // offset instead of sizeof: 8 bytes plus a 12-byte SID with one sub-authority make 20.
    std::vector<BYTE> entry(offsetof(ACCESS_ALLOWED_ACE, SidStart) + length);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry.data());
    ace->Header.AceType = type;
    ace->Header.AceFlags = static_cast<BYTE>(flags);
    ace->Header.AceSize = static_cast<WORD>(entry.size());
    ace->Mask = mask;
    std::memcpy(entry.data() + offsetof(ACCESS_ALLOWED_ACE, SidStart), pSid, length);
    // MAXDWORD as index appends. The entry is not sorted in, so the order of allowing and denying
    // entries is the order of the caller's calls.
    return AddAce(pAcl, revision, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size()));
}

}  // namespace

namespace winapi {

bool sidValid(const void* sid) { return validSid(sid); }

// Copies the SID out, so the result outlives the caller's memory. An invalid or null SID gives an
// empty vector, which no valid SID can, as its header alone has 8 bytes.
SidBytes sidBytes(PSID sid)
{
    if (!validSid(sid))
        return {};
    auto* bytes = static_cast<const BYTE*>(sid);
    return SidBytes(bytes, bytes + sidLength(static_cast<const SID*>(sid)));
}

// Lays out revision, count, a six-byte authority and then the sub-authorities. The authority is
// stored with its highest byte first, so a value that fits one byte goes into the last of the six,
// byte 7, and bytes 2 to 6 stay zero.
SidBytes makeSid(BYTE authority, std::initializer_list<DWORD> subAuthorities)
{
    SidBytes sid(8 + 4 * subAuthorities.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subAuthorities.size());
    sid[7] = authority;
    size_t offset = 8;
    for (DWORD value : subAuthorities) {
        std::memcpy(sid.data() + offset, &value, 4);
        offset += 4;
    }
    return sid;
}

// This and the accessors below build their SID on the first call and never destroy it, so the
// reference stays good even in static destructors. Initialisation of a function's static is
// thread-safe in C++.
const SidBytes& worldSid()
{
    static const SidBytes& sid = *new SidBytes(makeSid(1, {SECURITY_WORLD_RID}));
    return sid;
}
const SidBytes& systemSid()
{
    static const SidBytes& sid = *new SidBytes(makeSid(5, {SECURITY_LOCAL_SYSTEM_RID}));
    return sid;
}
const SidBytes& adminsSid()
{
    // S-1-5-32-544 in text form: two sub-authorities, so 8 + 4 * 2 = 16 bytes.
    static const SidBytes& sid = *new SidBytes(makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    return sid;
}
const SidBytes& usersSid()
{
    static const SidBytes& sid = *new SidBytes(makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}));
    return sid;
}
const SidBytes& guestsSid()
{
    static const SidBytes& sid = *new SidBytes(makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS}));
    return sid;
}
const SidBytes& authenticatedUsersSid()
{
    static const SidBytes& sid = *new SidBytes(makeSid(5, {SECURITY_AUTHENTICATED_USER_RID}));
    return sid;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

// The result is released with FreeSid. Sub-authority arguments beyond the count are ignored, and a
// count of 0 is accepted and gives a SID of the header alone.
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
    // Room for all eight sub-authorities whatever the count, 40 bytes in total; calloc leaves the
    // unused ones zero.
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

// Matches the calloc in AllocateAndInitializeSid; other SIDs must not be passed. Null is harmless
// to free, and the null result lets a caller clear its pointer in the same statement.
PVOID WINAPI FreeSid(PSID pSid)
{
    std::free(pSid);
    return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid) { return validSid(pSid) ? TRUE : FALSE; }

// Only null is refused. The length follows from the count byte without a validity check, so for a
// SID not yet checked IsValidSid has to come first.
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
    // A missing destination is reported like one that is too small. Nothing has been written at
    // this point.
    if (!pDestinationSid || nDestinationSidLength < length)
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // memmove, since the two buffers may overlap.
    std::memmove(pDestinationSid, pSourceSid, length);
    return TRUE;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    if (!validSid(pSid1) || !validSid(pSid2))
        return fail(ERROR_INVALID_SID, FALSE);
    // FALSE has two meanings here: for valid but different SIDs the last error is ERROR_SUCCESS,
    // which tells that answer from a refused argument.
    SetLastError(ERROR_SUCCESS);
    DWORD length = sidLength(static_cast<const SID*>(pSid1));
    // The lengths are compared first, so memcmp never reads past the shorter SID.
    return length == sidLength(static_cast<const SID*>(pSid2)) && std::memcmp(pSid1, pSid2, length) == 0;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION, FALSE);
    if (!pSecurityDescriptor)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    // Zeroing leaves a descriptor in absolute form with no owner, no group and no lists. The
    // setters below require the revision stored next, so this call has to precede them.
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

// Stores the pointer and does not copy the list: the caller must keep the list alive as long as
// the descriptor is used. A null pDacl with bDaclPresent set is stored as a present but null DACL,
// which in Windows' model grants everyone access, unlike an empty list, which grants nobody any.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted)
{
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (!descriptor)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION)
        return fail(ERROR_UNKNOWN_REVISION, FALSE);
    // A self-relative descriptor holds offsets where the absolute one holds pointers, so a pointer
    // cannot be stored in it.
    if (descriptor->Control & SE_SELF_RELATIVE)
        return fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    if (!bDaclPresent) {
        // Only the flag changes; the Dacl field keeps its old pointer, which means nothing while
        // SE_DACL_PRESENT is clear.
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
    // The first mask selects the bits to change, the second gives their values. SE_DACL_PROTECTED
    // in the first and 0 in the second clears that bit; a bit set only in the second has no
    // effect.
    descriptor->Control =
        static_cast<WORD>((descriptor->Control & ~ControlBitsOfInterest) | (ControlBitsToSet & ControlBitsOfInterest));
    return TRUE;
}

// Works in two passes: the first turns entries into ACE sources and can still fail with nothing
// allocated, the second writes them into a block of exactly the right size. The block comes from
// LocalAlloc, so the caller releases it with LocalFree. Errors are returned, not left in the last
// error.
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
    // One ACE for a SID with one sub-authority gives 8 + 8 + 12 = 28 bytes. If no entry yielded an
    // ACE, the result is still a list, of 8 bytes and without entries.
    for (const auto& ace : aces)
        size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength(ace.sid);
    // AclSize has 16 bits. As an ACE takes at least 16 bytes, this limit also keeps the count
    // within its WORD.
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

// Prepares the header only; the bytes after it stay as they were, and the zero AceCount keeps them
// from being read as entries.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    if (dwAclRevision < ACL_REVISION || dwAclRevision > ACL_REVISION_DS)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (nAclLength < sizeof(ACL))
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The size field has 16 bits: a longer list cannot be described.
    if (nAclLength > 0xFFFF || !pAcl)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
    // Rounded down to whole DWORDs, so a 30-byte buffer is used as 28. The result cannot fall
    // below the 8-byte header checked above.
    pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
    return TRUE;
}

BOOL WINAPI IsValidAcl(PACL pAcl)
{
    AclView view;
    return viewAcl(pAcl, view) ? TRUE : FALSE;
}

// Inserts one or more entries placed end to end in pAceList. All checks come before the first byte
// is moved, so a refused call leaves the list as it was.
BOOL WINAPI AddAce(PACL pAcl, DWORD dwAceRevision, DWORD dwStartingAceIndex, LPVOID pAceList, DWORD nAceListLength)
{
    AclView view;
    if (!viewAcl(pAcl, view) || dwAceRevision < ACL_REVISION || dwAceRevision > ACL_REVISION_DS || !pAceList)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // The list to insert must be whole entries.
    auto* list = static_cast<BYTE*>(pAceList);
    DWORD added = 0;
    // This pass counts the entries, since the caller gives only a length in bytes and AceCount
    // needs their number.
    for (DWORD offset = 0; offset < nAceListLength; ++added) {
        if (offset + sizeof(ACE_HEADER) > nAceListLength)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        WORD size = reinterpret_cast<ACE_HEADER*>(list + offset)->AceSize;
        if (size < sizeof(ACE_HEADER) || offset + size > nAceListLength)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        offset += size;
    }
    if (view.bytesInUse + nAceListLength > view.acl->AclSize)
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    if (view.acl->AceCount + added > 0xFFFF)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // An index past the end, MAXDWORD among them, appends.
    auto* base = reinterpret_cast<BYTE*>(view.acl);
    BYTE* at = dwStartingAceIndex < view.entries.size() ? view.entries[dwStartingAceIndex] : base + view.bytesInUse;
    // The tail moves up before the new bytes go in, or they would overwrite it. With two 20-byte
    // entries, 48 bytes are in use; inserting 20 at index 1 moves offset 28 to 48 and then fills
    // 28. When appending, the tail is empty.
    std::memmove(at + nAceListLength, at, static_cast<size_t>(base + view.bytesInUse - at));
    std::memmove(at, list, nAceListLength);
    view.acl->AceCount = static_cast<WORD>(view.acl->AceCount + added);
    // The list's revision is raised to that of the new entries if needed, never lowered.
    if (dwAceRevision > view.acl->AclRevision)
        view.acl->AclRevision = static_cast<BYTE>(dwAceRevision);
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    return addPlainAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid)
{
    return addPlainAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid)
{
    return addPlainAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

// Hands out a pointer into the list, not a copy: writing through it changes the entry, and a later
// insertion or deletion can put other bytes there.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce)
{
    AclView view;
    if (!viewAcl(pAcl, view) || !pAce || dwAceIndex >= view.entries.size())
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    *pAce = view.entries[dwAceIndex];
    return TRUE;
}

// Later entries move down by one index, so a loop that deletes while counting up must look at the
// same index again.
BOOL WINAPI DeleteAce(PACL pAcl, DWORD dwAceIndex)
{
    AclView view;
    if (!viewAcl(pAcl, view) || dwAceIndex >= view.entries.size())
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    BYTE* at = view.entries[dwAceIndex];
    WORD size = reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    BYTE* end = reinterpret_cast<BYTE*>(view.acl) + view.bytesInUse;
    // With three 20-byte entries, deleting index 0 moves 40 bytes from offset 28 to 8, and the 20
    // bytes from offset 48 are cleared. AclSize stays, so the space becomes free for AddAce.
    std::memmove(at, at + size, static_cast<size_t>(end - at - size));
    std::memset(end - size, 0, size);
    --view.acl->AceCount;
    return TRUE;
}

// Each class has its own structure and minimum length; a class that is neither of the two falls
// out of the switch to the failure at the end.
BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                              ACL_INFORMATION_CLASS dwAclInformationClass)
{
    AclView view;
    if (!viewAcl(pAcl, view) || !pAclInformation)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    switch (dwAclInformationClass) {
    case AclRevisionInformation:
        if (nAclInformationLength < sizeof(ACL_REVISION_INFORMATION))
            return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        static_cast<ACL_REVISION_INFORMATION*>(pAclInformation)->AclRevision = view.acl->AclRevision;
        return TRUE;
    case AclSizeInformation: {
        if (nAclInformationLength < sizeof(ACL_SIZE_INFORMATION))
            return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        auto* info = static_cast<ACL_SIZE_INFORMATION*>(pAclInformation);
        info->AceCount = view.acl->AceCount;
        info->AclBytesInUse = view.bytesInUse;
        // Cannot go below zero: viewAcl accepts no entry that ends beyond AclSize.
        info->AclBytesFree = view.acl->AclSize - view.bytesInUse;
        return TRUE;
    }
    }
    return fail(ERROR_INVALID_PARAMETER, FALSE);
}

// Replaces generic rights by the specific ones of an object type and keeps specific bits already
// set. GENERIC_READ with 0x10, mapped by a GenericRead of 0x120, gives 0x130. With a null argument
// nothing is changed.
void WINAPI MapGenericMask(PDWORD AccessMask, PGENERIC_MAPPING GenericMapping)
{
    if (!AccessMask || !GenericMapping)
        return;
    DWORD mask = *AccessMask;
    if (mask & GENERIC_READ)
        mask |= GenericMapping->GenericRead;
    if (mask & GENERIC_WRITE)
        mask |= GenericMapping->GenericWrite;
    if (mask & GENERIC_EXECUTE)
        mask |= GenericMapping->GenericExecute;
    if (mask & GENERIC_ALL)
        mask |= GenericMapping->GenericAll;
    *AccessMask = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Sub-authority n starts at byte 8 + 4 * n, so number 2 is at byte 16. The pointer leads into the
// SID, which is how a caller fills in a SID as well as reads it.
PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority)
{
    SetLastError(ERROR_SUCCESS);
    // No check, as on Windows: the caller asks only for what the count says exists.
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(pSid) + 8 + 4 * nSubAuthority);
}

// Points at the count byte itself: writing it changes the length that GetLengthSid and CopySid
// compute.
PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid)
{
    SetLastError(ERROR_SUCCESS);
    return static_cast<PUCHAR>(pSid) + 1;
}

// Points at the six authority bytes, which follow the revision and the count.
PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID pSid)
{
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(pSid) + 2);
}

}  // extern "C"
