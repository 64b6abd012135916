// Owned access-control entries and lists, kept in canonical order as entries are added.
#pragma once

#include <windows.h>

#include "core/unique_resource.h"
#include "platform/sid.h"

namespace RunTime {

class Ace {
public:
    Ace() = default;
    // A copy of an entry of a list, re-created from its parts.
    explicit Ace(const ACE_HEADER* source);
    Ace(const Ace& other);
    Ace& operator=(const Ace& other);
    Ace(Ace&&) noexcept = default;
    Ace& operator=(Ace&&) noexcept = default;

    void init(BYTE type, BYTE flags, DWORD mask, const Sid& sid);
    void init(BYTE type, BYTE flags, DWORD mask, DWORD objectFlags, const GUID& objectType,
              const GUID& inheritedObjectType, const Sid& sid);

    // Where the SID starts for a type: 8 for the plain types, 44 for the object types.
    static DWORD getSidOffset(BYTE type);
    DWORD getAceHeaderObjectFlags() const;
    GUID getAceHeaderObjectType() const;
    GUID getAceHeaderInheritedObjectType() const;

    ACE_HEADER* header() const { return static_cast<ACE_HEADER*>(block_.get()); }
    BYTE type() const { return header()->AceType; }
    BYTE flags() const { return header()->AceFlags; }
    WORD size() const { return header()->AceSize; }
    DWORD mask() const;
    PSID sid() const;
    void setFlags(BYTE flags) { header()->AceFlags = flags; }
    void setMask(DWORD mask);

private:
    UniqueHeap block_;
};

using MaskMapping = DWORD (*)(DWORD);

class Acl {
public:
    class iterator {
    public:
        iterator(const Acl& acl, DWORD index) : acl_(&acl), index_(index) {}
        Ace operator*() const;
        iterator& operator++()
        {
            ++index_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return acl_ != other.acl_ || index_ != other.index_; }

    private:
        const Acl* acl_;
        DWORD index_;
    };

    Acl() = default;
    Acl(Acl&&) noexcept = default;
    Acl& operator=(Acl&&) noexcept = default;

    // A new empty list of 268 bytes.
    void clear();
    iterator begin() const { return iterator(*this, 0); }
    iterator end() const;
    Ace getAce(DWORD index) const;
    DWORD calculateSize(PACL acl, const Ace* aces, DWORD count) const;
    void expand(PACL acl, const Ace* aces, DWORD count);
    void copy(PACL acl);
    // Adds every entry of the list; the caller has made room.
    void add(PACL acl);
    // Makes room, then adds each entry not present yet, each at its canonical place.
    void add(const Ace* aces, DWORD count);
    int findAce(const Ace& ace, DWORD start) const;
    int findSid(PSID sid, DWORD start) const;
    DWORD getInsertionIndex(const ACE_HEADER* ace) const;
    DWORD aceCount() const;
    void deleteAce(DWORD index);

    PACL get() const { return static_cast<PACL>(block_.get()); }

    static Acl withoutSid(const Acl& source, PSID sid, bool denyOnly);
    static Acl withoutUnmappedSids(PACL source);
    static Acl mergeFlags(const Acl& source, MaskMapping mapping);
    static Acl mergeMasks(const Acl& source, MaskMapping mapping);
    // What stands for an object without a DACL: Everyone may do everything.
    static Acl everyoneFullAccess();

private:
    ACL_SIZE_INFORMATION sizeInformation(PACL acl, const char* function, int line) const;

    UniqueHeap block_;
};

// Generic rights spelled out as the file rights they stand for.
DWORD mapFileGenericRights(DWORD mask);

}  // namespace RunTime
