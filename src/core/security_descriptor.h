// Well-known SIDs and absolute security descriptors with explicit entries, for kernel objects and
// directories that several accounts share.
#pragma once

#include <list>

#include <windows.h>
#include <aclapi.h>

#include "core/unique_resource.h"

// An owned SID. Copies are deep: a SID is never shared between two objects.
class VSID {
public:
    VSID() = default;
    VSID(const VSID& other);
    VSID(VSID&& other) noexcept = default;
    VSID& operator=(VSID other) noexcept;

    // BUILTIN\Administrators, S-1-5-32-544.
    static VSID admins();
    // Everyone, S-1-1-0.
    static VSID everyone();
    // LocalSystem, S-1-5-18.
    static VSID system();

    PSID get() const { return sid_.get(); }
    bool empty() const { return !sid_; }

private:
    // Holds a copy on the C heap, whatever allocated the original.
    explicit VSID(PSID sid);

    UniqueHeap sid_;
};

// One explicit-access entry that owns the SID its trustee points at.
class SecurityEntry {
public:
    SecurityEntry(const VSID& sid, DWORD accessMask, DWORD inheritance, bool isGroup);
    SecurityEntry(const SecurityEntry& other);
    SecurityEntry& operator=(const SecurityEntry& other);

    const VSID& sid() const { return sid_; }
    const EXPLICIT_ACCESS_W& access() const { return access_; }

private:
    VSID sid_;
    EXPLICIT_ACCESS_W access_;
};

// Entries in the order they are to appear in the access list.
class SecurityEntryList {
public:
    SecurityEntryList() = default;
    // One entry inherited by files and subdirectories (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE).
    SecurityEntryList(const VSID& sid, DWORD accessMask, bool isGroup);
    SecurityEntryList(const VSID& sid, DWORD accessMask, DWORD inheritance, bool isGroup);

    // The entries of the first list, then those of the second, each with its own SID copy.
    friend SecurityEntryList operator+(const SecurityEntryList& first, const SecurityEntryList& second);
    void add(const SecurityEntry& entry);

    const std::list<SecurityEntry>& entries() const { return entries_; }

private:
    std::list<SecurityEntry> entries_;
};

// An absolute descriptor whose DACL holds the list's entries, and SECURITY_ATTRIBUTES that point
// at it for the create calls. It must outlive every use of the attributes.
class SecurityDescriptor {
public:
    SecurityDescriptor(const SecurityEntryList& list, bool inheritHandle);
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }
    PACL dacl() const { return static_cast<PACL>(dacl_.get()); }

private:
    UniqueLocal dacl_;
    UniqueLocal descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};
