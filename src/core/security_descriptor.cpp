#include "core/security_descriptor.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/win32_error.h"

VSID::VSID(const VSID& other)
{
    if (!other.sid_ || !IsValidSid(other.sid_))
        return;
    DWORD length = GetLengthSid(other.sid_);
    PSID copy = std::malloc(length);
    if (!copy)
        return;
    if (!CopySid(length, copy, other.sid_)) {
        std::free(copy);
        return;
    }
    sid_ = copy;
}

VSID::VSID(VSID&& other) noexcept
    : sid_(std::exchange(other.sid_, nullptr)), copied_(std::exchange(other.copied_, true))
{
}

VSID& VSID::operator=(VSID other) noexcept
{
    std::swap(sid_, other.sid_);
    std::swap(copied_, other.copied_);
    return *this;
}

VSID::~VSID()
{
    if (!sid_)
        return;
    if (copied_)
        std::free(sid_);
    else
        FreeSid(sid_);
}

VSID VSID::everyone()
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID sid = nullptr;
    THROW_IF_WIN32_BOOL_FALSE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid),
                              L"AllocateAndInitializeSid", "VSID::everyone", 49);
    return VSID(sid, false);
}

VSID VSID::admins()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    THROW_IF_WIN32_BOOL_FALSE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                                       0, 0, 0, 0, 0, 0, &sid),
                              L"AllocateAndInitializeSid", "VSID::admins", 81);
    return VSID(sid, false);
}

VSID VSID::system()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    THROW_IF_WIN32_BOOL_FALSE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid),
                              L"AllocateAndInitializeSid", "VSID::system", 95);
    return VSID(sid, false);
}

SecurityEntry::SecurityEntry(const VSID& sid, DWORD accessMask, DWORD inheritance, bool isGroup)
    : sid_(sid), access_{}
{
    access_.grfAccessPermissions = accessMask;
    access_.grfAccessMode = SET_ACCESS;
    access_.grfInheritance = inheritance;
    access_.Trustee.pMultipleTrustee = nullptr;
    access_.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access_.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access_.Trustee.TrusteeType = isGroup ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
    access_.Trustee.ptstrName = static_cast<LPWSTR>(sid_.get());
}

SecurityEntry::SecurityEntry(const SecurityEntry& other) : sid_(other.sid_), access_(other.access_)
{
    // The trustee points at this entry's own copy of the SID.
    access_.Trustee.ptstrName = static_cast<LPWSTR>(sid_.get());
}

SecurityEntry& SecurityEntry::operator=(const SecurityEntry& other)
{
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
    std::vector<EXPLICIT_ACCESS_W> entries;
    for (const auto& entry : list.entries())
        entries.push_back(entry.access());
    PACL dacl = nullptr;
    THROW_IF_WIN32_ERROR(SetEntriesInAclW(static_cast<ULONG>(entries.size()),
                                          entries.empty() ? nullptr : entries.data(), nullptr, &dacl),
                         L"SetEntriesInAcl", "SecurityDescriptor::SecurityDescriptor", 440);
    dacl_.reset(dacl);

    descriptor_.reset(LocalAlloc(LMEM_FIXED, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!descriptor_)
        throw vexception(L"Out of memory", THROW_SITE("SecurityDescriptor::SecurityDescriptor", 447));
    THROW_IF_WIN32_BOOL_FALSE(InitializeSecurityDescriptor(descriptor_.get(), SECURITY_DESCRIPTOR_REVISION),
                              L"InitializeSecurityDescriptor", "SecurityDescriptor::SecurityDescriptor", 454);
    THROW_IF_WIN32_BOOL_FALSE(SetSecurityDescriptorDacl(descriptor_.get(), TRUE, dacl, FALSE),
                              L"SetSecurityDescriptorDacl", "SecurityDescriptor::SecurityDescriptor", 461);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_.get();
    attributes_.bInheritHandle = inheritHandle ? TRUE : FALSE;
}
