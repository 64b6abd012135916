/*
 * Builds SIDs, explicit-access entries and a security descriptor that create calls can take
 * through its attributes. A SID goes from a VSID factory into a SecurityEntry, which keeps its own
 * copy and points its trustee there; a list gathers the entries, and the SecurityDescriptor
 * constructor turns them into a DACL. The attributes point at the descriptor and the descriptor at
 * the DACL, so one object owns all three. Failed system calls in the factories and in that
 * constructor are thrown, while a SID that cannot be copied leaves an empty VSID.
 */
#include "core/security_descriptor.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/win32_error.h"

namespace {

// A C-heap copy of a valid SID; none for an empty or invalid one.
UniqueHeap copySid(PSID sid)
{
    if (!sid || !IsValidSid(sid))
        return UniqueHeap();
    const DWORD length = GetLengthSid(sid);
    UniqueHeap copy(std::malloc(length));
    // A failed copy drops the buffer, so the caller gets an empty holder and not uninitialised
    // bytes; a failed allocation ends the same way.
    if (copy && !CopySid(length, copy.get(), sid))
        copy.reset();
    return copy;
}

}  // namespace

VSID::VSID(PSID sid) : sid_(copySid(sid)) {}

VSID::VSID(const VSID& other) : sid_(copySid(other.sid_.get())) {}

// The parameter is taken by value, so the deep copy is complete before sid_ is touched, and
// assigning an object to itself works.
VSID& VSID::operator=(VSID other) noexcept
{
    sid_ = std::move(other.sid_);
    return *this;
}

VSID VSID::everyone()
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    UniqueSid sid;
    THROW_IF_WIN32_BOOL_FALSE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, sid.put()),
                              L"AllocateAndInitializeSid", "VSID::everyone", 49);
    // The result is a separate C-heap copy, so the system's allocation can go with sid when the
    // function returns.
    return VSID(sid.get());
}

VSID VSID::admins()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    UniqueSid sid;
    // The count of 2 makes only the first two subauthorities part of the SID, 32 and 544; the
    // zeros after them just fill the parameter list.
    THROW_IF_WIN32_BOOL_FALSE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                                       0, 0, 0, 0, 0, sid.put()),
                              L"AllocateAndInitializeSid", "VSID::admins", 81);
    return VSID(sid.get());
}

VSID VSID::system()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    UniqueSid sid;
    THROW_IF_WIN32_BOOL_FALSE(
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, sid.put()),
        L"AllocateAndInitializeSid", "VSID::system", 95);
    return VSID(sid.get());
}

SecurityEntry::SecurityEntry(const VSID& sid, DWORD accessMask, DWORD inheritance, bool isGroup) : sid_(sid), access_{}
{
    access_.grfAccessPermissions = accessMask;
    access_.grfAccessMode = SET_ACCESS;
    access_.grfInheritance = inheritance;
    access_.Trustee.pMultipleTrustee = nullptr;
    access_.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access_.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access_.Trustee.TrusteeType = isGroup ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries a SID pointer, not text. It must point at sid_,
    // because the argument may be a temporary.
    access_.Trustee.ptstrName = static_cast<LPWSTR>(sid_.get());
}

SecurityEntry::SecurityEntry(const SecurityEntry& other) : sid_(other.sid_), access_(other.access_)
{
    // The trustee points at this entry's own copy of the SID.
    access_.Trustee.ptstrName = static_cast<LPWSTR>(sid_.get());
}

SecurityEntry& SecurityEntry::operator=(const SecurityEntry& other)
{
    // Assigning sid_ releases the old SID, and copying access_ brings in the other entry's
    // pointer, so the trustee has to be redirected last.
    sid_ = other.sid_;
    access_ = other.access_;
    access_.Trustee.ptstrName = static_cast<LPWSTR>(sid_.get());
    return *this;
}

SecurityEntryList::SecurityEntryList(const VSID& sid, DWORD accessMask, bool isGroup)
    : SecurityEntryList(sid, accessMask, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, isGroup)
{
}

SecurityEntryList::SecurityEntryList(const VSID& sid, DWORD accessMask, DWORD inheritance, bool isGroup)
{
    entries_.emplace_back(sid, accessMask, inheritance, isGroup);
}

SecurityEntryList operator+(const SecurityEntryList& first, const SecurityEntryList& second)
{
    SecurityEntryList joined = first;
    for (const auto& entry : second.entries_)
        joined.add(entry);
    return joined;
}

void SecurityEntryList::add(const SecurityEntry& entry) { entries_.push_back(entry); }

SecurityDescriptor::SecurityDescriptor(const SecurityEntryList& list, bool inheritHandle)
{
    // SetEntriesInAclW needs a contiguous array. The copied structures still point at the SIDs in
    // the list, which need to last only through that call, as the new ACL stores its own copies.
    std::vector<EXPLICIT_ACCESS_W> entries;
    for (const auto& entry : list.entries())
        entries.push_back(entry.access());
    PACL dacl = nullptr;
    THROW_IF_WIN32_ERROR(SetEntriesInAclW(static_cast<ULONG>(entries.size()),
                                          entries.empty() ? nullptr : entries.data(), nullptr, &dacl),
                         L"SetEntriesInAcl", "SecurityDescriptor::SecurityDescriptor", 440);
    // Owned at once, so the ACL is freed if a later step throws.
    dacl_.reset(dacl);

    descriptor_.reset(LocalAlloc(LMEM_FIXED, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!descriptor_)
        throw vexception(L"Out of memory", THROW_SITE("SecurityDescriptor::SecurityDescriptor", 447));
    THROW_IF_WIN32_BOOL_FALSE(InitializeSecurityDescriptor(descriptor_.get(), SECURITY_DESCRIPTOR_REVISION),
                              L"InitializeSecurityDescriptor", "SecurityDescriptor::SecurityDescriptor", 454);
    // An absolute descriptor stores the pointer and not the ACL itself, which is why dacl_ stays a
    // member.
    THROW_IF_WIN32_BOOL_FALSE(SetSecurityDescriptorDacl(descriptor_.get(), TRUE, dacl, FALSE),
                              L"SetSecurityDescriptorDacl", "SecurityDescriptor::SecurityDescriptor", 461);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_.get();
    attributes_.bInheritHandle = inheritHandle ? TRUE : FALSE;
}
