/*
 * Keeps access-control entries and lists in heap blocks of their own and edits them through the
 * Win32 ACL calls. Reading an entry out of a list makes a detached Ace, and adding one copies its
 * bytes back in. Both forms of add ask getInsertionIndex for the place, so a list that starts in
 * canonical order stays in it. Room has to exist before entries go in; copy and expand provide it
 * and refill through add. A default Acl has no block, so clear, copy, expand or an add of an array
 * must come before it is read.
 */
#include "platform/acl.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "core/exception.h"
#include "core/format.h"
#include "core/win32_error.h"

namespace RunTime {

namespace {

// The 8-byte ACL header is part of the total, which leaves 260 bytes: thirteen plain entries with
// a 12-byte SID, at 8 + 12 = 20 bytes each.
constexpr DWORD kNewAclSize = 268;
// The object flags take 4 bytes and a GUID 16, so the fields run 8 + 4 = 12, 12 + 16 = 28 and 28 +
// 16 = 44, the SID offset getSidOffset gives for object types. These numbers have to change
// together.
constexpr DWORD kObjectFlagsOffset = 8;
constexpr DWORD kObjectTypeOffset = 12;
constexpr DWORD kInheritedObjectTypeOffset = 28;

BYTE* bytesOf(const ACE_HEADER* ace) { return reinterpret_cast<BYTE*>(const_cast<ACE_HEADER*>(ace)); }

// Points into the entry and copies nothing, so the result is valid no longer than the block that
// holds the entry.
PSID sidOf(const ACE_HEADER* ace) { return bytesOf(ace) + Ace::getSidOffset(ace->AceType); }

// Position in the canonical order: explicit before inherited, denials before grants; -1 for a
// type outside the four this library orders.
int rankOf(const ACE_HEADER* ace)
{
    int rank;
    switch (ace->AceType) {
    case ACCESS_DENIED_ACE_TYPE: rank = 0; break;
    case ACCESS_DENIED_OBJECT_ACE_TYPE: rank = 1; break;
    case ACCESS_ALLOWED_ACE_TYPE: rank = 2; break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE: rank = 3; break;
    default: return -1;
    }
    // Inherited entries take ranks 4 to 7, so an inherited denial (0 + 4 = 4) comes after an
    // explicit grant (2).
    return rank + ((ace->AceFlags & INHERITED_ACE) ? 4 : 0);
}

// The order the merges keep their keys in: type, then the header bytes up to the SID, then the
// SID's length, then its bytes.
struct AceLess {
    bool operator()(const Ace& a, const Ace& b) const
    {
        if (a.type() != b.type())
            return a.type() < b.type();
        DWORD offset = Ace::getSidOffset(a.type());
        // These bytes include the flags, the size and the mask. A merge therefore zeroes the field
        // it wants to join before it uses an entry as a key; otherwise entries differing in that
        // field would stay apart.
        if (int c = std::memcmp(a.header(), b.header(), offset))
            return c < 0;
        DWORD lengthA = GetLengthSid(a.sid());
        DWORD lengthB = GetLengthSid(b.sid());
        if (lengthA != lengthB)
            return lengthA < lengthB;
        // The lengths are equal here, so the comparison stays inside both SIDs.
        return std::memcmp(a.sid(), b.sid(), lengthA) < 0;
    }
};

// The block comes back uninitialised, and the callers run InitializeAcl on it before they use it
// as a list. Function and line are the caller's, so that a failure is reported under its name.
UniqueHeap allocateAcl(DWORD bytes, const char* function, int line)
{
    UniqueHeap block(std::malloc(bytes));
    if (!block)
        throw vexception(L"Unable to allocate new ACL", THROW_SITE(function, line));
    return block;
}

}  // namespace

// ---- Ace ----

DWORD Ace::getSidOffset(BYTE type)
{
    // Types 0 to 3 have the plain layout and 5 to 8 the object layout; type 4, between the ranges,
    // and those from 9 up raise an exception.
    if (type <= SYSTEM_ALARM_ACE_TYPE)
        return 8;
    if (type >= ACCESS_ALLOWED_OBJECT_ACE_TYPE && type <= SYSTEM_ALARM_OBJECT_ACE_TYPE)
        return 44;
    throw vexception(formatString(L"Unsupported ACE type (%d)", type), THROW_SITE("RunTime::Ace::getSidOffset", 52));
}

// Releases an earlier block, so pointers obtained from header or sid before the call are no longer
// valid.
void Ace::init(BYTE type, BYTE flags, DWORD mask, const Sid& sid)
{
    const DWORD offset = getSidOffset(type);
    const DWORD sidLength = GetLengthSid(sid.get());
    // Zeroed, so every byte not written below is zero.
    UniqueHeap block(std::calloc(1, offset + sidLength));
    if (!block)
        throw vexception(L"Unable to allocate ACE", THROW_SITE("RunTime::Ace::init", 70));
    block_ = std::move(block);
    THROW_IF_WIN32_BOOL_FALSE(CopySid(sidLength, static_cast<BYTE*>(block_.get()) + offset, sid.get()),
                              L"Unable to copy SID", "RunTime::Ace::init", 76);
    ACE_HEADER* ace = header();
    // The largest SID has 68 bytes, so even an object entry, 44 + 68 = 112, fits a WORD.
    ace->AceSize = static_cast<WORD>(offset + sidLength);
    ace->AceType = type;
    ace->AceFlags = flags;
    setMask(mask);
}

void Ace::init(BYTE type, BYTE flags, DWORD mask, DWORD objectFlags, const GUID& objectType,
               const GUID& inheritedObjectType, const Sid& sid)
{
    if (getSidOffset(type) != getSidOffset(ACCESS_DENIED_OBJECT_ACE_TYPE))
        THROW_LAST_ERROR(L"Not object type ACE", "RunTime::Ace::init", 93);
    // For an object type this allocates 44 bytes plus the SID and leaves the object fields zero;
    // it must run first, since it replaces the block the copies below write to.
    init(type, flags, mask, sid);
    BYTE* bytes = static_cast<BYTE*>(block_.get());
    std::memcpy(bytes + kObjectFlagsOffset, &objectFlags, 4);
    std::memcpy(bytes + kObjectTypeOffset, &objectType, sizeof(GUID));
    std::memcpy(bytes + kInheritedObjectTypeOffset, &inheritedObjectType, sizeof(GUID));
}

// Rebuilds the entry through init, so the new Ace does not point into the list, which may change
// or be freed afterwards. AceSize is computed anew from the SID length, not taken over.
Ace::Ace(const ACE_HEADER* source)
{
    Sid sid;
    sid.loadFromPSid(sidOf(source));
    DWORD mask;
    std::memcpy(&mask, bytesOf(source) + 4, 4);
    // Comparing offsets tells the layouts apart: 44 stands for the object types, 8 for the plain
    // ones.
    if (getSidOffset(source->AceType) == getSidOffset(ACCESS_DENIED_OBJECT_ACE_TYPE)) {
        DWORD objectFlags;
        GUID objectType;
        GUID inheritedObjectType;
        std::memcpy(&objectFlags, bytesOf(source) + kObjectFlagsOffset, 4);
        std::memcpy(&objectType, bytesOf(source) + kObjectTypeOffset, sizeof(GUID));
        std::memcpy(&inheritedObjectType, bytesOf(source) + kInheritedObjectTypeOffset, sizeof(GUID));
        init(source->AceType, source->AceFlags, mask, objectFlags, objectType, inheritedObjectType, sid);
    } else {
        init(source->AceType, source->AceFlags, mask, sid);
    }
}

Ace::Ace(const Ace& other)
{
    // An Ace without a block is copied as one without a block, as there is no header to read. The
    // temporary selects the move assignment, so the copy assignment is not entered.
    if (other.block_)
        *this = Ace(other.header());
}

Ace& Ace::operator=(const Ace& other)
{
    if (this == &other)
        return *this;
    // The copy is complete before the move replaces this entry's block, so a failed copy leaves
    // the entry as it was.
    if (!other.block_)
        block_.reset();
    else
        *this = Ace(other.header());
    return *this;
}

// The mask follows the 4-byte ACE_HEADER in both layouts. The entry must have been filled, as an
// empty block is not checked for.
DWORD Ace::mask() const
{
    DWORD mask;
    std::memcpy(&mask, static_cast<BYTE*>(block_.get()) + 4, 4);
    return mask;
}

void Ace::setMask(DWORD mask) { std::memcpy(static_cast<BYTE*>(block_.get()) + 4, &mask, 4); }

PSID Ace::sid() const { return sidOf(header()); }

// In a plain entry the SID already starts at offset 8, so the type is checked before these bytes
// are read as flags. The two GUID getters keep the same rule.
DWORD Ace::getAceHeaderObjectFlags() const
{
    if (getSidOffset(type()) != getSidOffset(ACCESS_ALLOWED_OBJECT_ACE_TYPE))
        throw vexception(L"Not X_X_OBJECT_ACE_TYPE", THROW_SITE("RunTime::Ace::getAceHeaderObjectFlags", 131));
    DWORD flags;
    std::memcpy(&flags, static_cast<BYTE*>(block_.get()) + kObjectFlagsOffset, 4);
    return flags;
}

GUID Ace::getAceHeaderObjectType() const
{
    if (getSidOffset(type()) != getSidOffset(ACCESS_ALLOWED_OBJECT_ACE_TYPE))
        throw vexception(L"Not X_X_OBJECT_ACE_TYPE", THROW_SITE("RunTime::Ace::getAceHeaderObjectType", 140));
    GUID guid;
    std::memcpy(&guid, static_cast<BYTE*>(block_.get()) + kObjectTypeOffset, sizeof guid);
    return guid;
}

GUID Ace::getAceHeaderInheritedObjectType() const
{
    if (getSidOffset(type()) != getSidOffset(ACCESS_ALLOWED_OBJECT_ACE_TYPE))
        throw vexception(L"Not X_X_OBJECT_ACE_TYPE", THROW_SITE("RunTime::Ace::getAceHeaderInheritedObjectType", 149));
    GUID guid;
    std::memcpy(&guid, static_cast<BYTE*>(block_.get()) + kInheritedObjectTypeOffset, sizeof guid);
    return guid;
}

// ---- Acl ----

Ace Acl::iterator::operator*() const { return acl_->getAce(index_); }

// AclBytesInUse covers header and entries, AclBytesFree the rest; expand and copy take their sum
// as the whole size of a list.
ACL_SIZE_INFORMATION Acl::sizeInformation(PACL acl, const char* function, int line) const
{
    ACL_SIZE_INFORMATION info{};
    THROW_IF_WIN32_BOOL_FALSE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation), L"Unable to get ACL size",
                              function, line);
    return info;
}

// Switches to a new block, so a PACL taken from get earlier is no longer valid.
void Acl::clear()
{
    block_ = allocateAcl(kNewAclSize, "RunTime::Acl::clear", 185);
    THROW_IF_WIN32_BOOL_FALSE(InitializeAcl(get(), kNewAclSize, ACL_REVISION), L"Unable to initialize ACL",
                              "RunTime::Acl::clear", 190);
}

Acl::iterator Acl::end() const { return iterator(*this, sizeInformation(get(), "RunTime::Acl::end", 196).AceCount); }

DWORD Acl::aceCount() const { return sizeInformation(get(), "RunTime::Acl::aceCount", 201).AceCount; }

Ace Acl::getAce(DWORD index) const
{
    void* entry = nullptr;
    if (!GetAce(get(), index, &entry))
        THROW_LAST_ERROR(formatString(L"Unable to get ACL ACE (%d)", index), "RunTime::Acl::getAce", 208);
    return Ace(static_cast<ACE_HEADER*>(entry));
}

// The entries behind the deleted one move down by one index, which a loop that deletes must allow
// for.
void Acl::deleteAce(DWORD index)
{
    if (!DeleteAce(get(), index))
        THROW_LAST_ERROR(formatString(L"Unable to delete ACL ACE (%d)", index), "RunTime::Acl::deleteAce", 215);
}

DWORD Acl::calculateSize(PACL acl, const Ace* aces, DWORD count) const
{
    // Each list's header is counted again in the sum: the result is generous.
    DWORD size = 8;
    if (block_)
        size += sizeInformation(get(), "RunTime::Acl::calculateSize", 223).AclBytesInUse;
    if (acl)
        size += sizeInformation(acl, "RunTime::Acl::calculateSize", 225).AclBytesInUse;
    for (DWORD i = 0; i < count; ++i)
        size += aces[i].size();
    return size;
}

// Keeps the block if its whole size covers the need, else moves to one of twice the need. With 260
// of 268 bytes in use, a new 20-byte entry gives 8 + 260 + 20 = 288, so the new block has 576
// bytes.
void Acl::expand(PACL acl, const Ace* aces, DWORD count)
{
    const DWORD required = calculateSize(acl, aces, count);
    if (block_) {
        ACL_SIZE_INFORMATION info = sizeInformation(get(), "RunTime::Acl::expand", 236);
        if (info.AclBytesInUse + info.AclBytesFree >= required)
            return;
    }
    // The old block has to live until add has read its entries into the new one.
    UniqueHeap old = std::move(block_);
    block_ = allocateAcl(2 * required, "RunTime::Acl::expand", 241);
    THROW_IF_WIN32_BOOL_FALSE(InitializeAcl(get(), 2 * required, ACL_REVISION), L"Unable to initialize ACL",
                              "RunTime::Acl::expand", 244);
    if (old)
        add(static_cast<PACL>(old.get()));
}

// Replaces the content by the entries of another list, duplicates included. It must not be given
// this object's own list, as InitializeAcl empties the block before add reads the source.
void Acl::copy(PACL acl)
{
    ACL_SIZE_INFORMATION source = sizeInformation(acl, "RunTime::Acl::copy", 251);
    const DWORD need = source.AclBytesInUse + source.AclBytesFree;
    DWORD have = 0;
    if (block_) {
        ACL_SIZE_INFORMATION own = sizeInformation(get(), "RunTime::Acl::copy", 255);
        have = own.AclBytesInUse + own.AclBytesFree;
    }
    DWORD length = have;
    // Whole sizes are compared, free bytes included. A block that is large enough is reused at its
    // full length: 268 bytes here and 100 in the source give a list of 268.
    if (have < need) {
        block_ = allocateAcl(need, "RunTime::Acl::copy", 260);
        length = need;
    }
    THROW_IF_WIN32_BOOL_FALSE(InitializeAcl(get(), length, ACL_REVISION), L"Unable to initialize ACL",
                              "RunTime::Acl::copy", 264);
    add(acl);
}

// Since a new entry goes in front of its own rank, entries of equal rank come out reversed: two
// explicit grants A, B arrive as B, A. The order between ranks is kept.
void Acl::add(PACL acl)
{
    const DWORD count = sizeInformation(acl, "RunTime::Acl::add", 270).AceCount;
    for (DWORD i = 0; i < count; ++i) {
        void* entry = nullptr;
        THROW_IF_WIN32_BOOL_FALSE(GetAce(acl, i, &entry), L"Unable to get ACL ACE", "RunTime::Acl::add", 273);
        auto* ace = static_cast<ACE_HEADER*>(entry);
        THROW_IF_WIN32_BOOL_FALSE(AddAce(get(), ACL_REVISION, getInsertionIndex(ace), ace, ace->AceSize),
                                  L"Unable to add ACE to ACL", "RunTime::Acl::add", 276);
    }
}

void Acl::add(const Ace* aces, DWORD count)
{
    // Makes room for the whole array at once, and creates the block if there is none: one 20-byte
    // entry then needs 8 + 20 = 28 and gets 56.
    expand(nullptr, aces, count);
    for (DWORD i = 0; i < count; ++i) {
        // Entries added earlier in this loop are found too, so a duplicate within the array goes
        // in once.
        if (findAce(aces[i], 0) >= 0)
            continue;
        ACE_HEADER* ace = aces[i].header();
        THROW_IF_WIN32_BOOL_FALSE(AddAce(get(), ACL_REVISION, getInsertionIndex(ace), ace, ace->AceSize),
                                  L"Unable to add ACE to ACL", "RunTime::Acl::add", 289);
    }
}

int Acl::findAce(const Ace& ace, DWORD start) const
{
    const DWORD count = sizeInformation(get(), "RunTime::Acl::findAce", 295).AceCount;
    const DWORD offset = Ace::getSidOffset(ace.type());
    for (DWORD i = start; i < count; ++i) {
        void* entry = nullptr;
        THROW_IF_WIN32_BOOL_FALSE(GetAce(get(), i, &entry), L"Unable to get ACL ACE", "RunTime::Acl::findAce", 299);
        auto* candidate = static_cast<ACE_HEADER*>(entry);
        // The type is compared first because the offset belongs to it: 44 bytes read from a plain
        // entry could run past its end. Entries that differ in flags or mask do not match.
        if (candidate->AceType == ace.type() && std::memcmp(candidate, ace.header(), offset) == 0 &&
            EqualSid(bytesOf(candidate) + offset, ace.sid()))
            return static_cast<int>(i);
    }
    return -1;
}

// Matches whatever the type, flags or mask of the entry; a caller goes on from a hit by passing a
// new start.
int Acl::findSid(PSID sid, DWORD start) const
{
    const DWORD count = sizeInformation(get(), "RunTime::Acl::findSid", 310).AceCount;
    for (DWORD i = start; i < count; ++i) {
        void* entry = nullptr;
        THROW_IF_WIN32_BOOL_FALSE(GetAce(get(), i, &entry), L"Unable to get ACL ACE", "RunTime::Acl::findSid", 313);
        if (EqualSid(sidOf(static_cast<ACE_HEADER*>(entry)), sid))
            return static_cast<int>(i);
    }
    return -1;
}

// Relies on the list being in rank order already. Audit and alarm entries raise here, although an
// Ace can hold them.
DWORD Acl::getInsertionIndex(const ACE_HEADER* ace) const
{
    const int rank = rankOf(ace);
    if (rank < 0)
        THROW_WIN32(ERROR_INVALID_PARAMETER, L"Invalid ACE type", "RunTime::Acl::getInsertionIndex", 324);
    const DWORD count = sizeInformation(get(), "RunTime::Acl::getInsertionIndex", 325).AceCount;
    // A new entry goes in front of the entries of its own rank.
    for (DWORD i = 0; i < count; ++i) {
        void* entry = nullptr;
        THROW_IF_WIN32_BOOL_FALSE(GetAce(get(), i, &entry), L"Unable to get ACL ACE", "RunTime::Acl::getInsertionIndex",
                                  330);
        const int other = rankOf(static_cast<ACE_HEADER*>(entry));
        if (other < 0)
            THROW_WIN32(ERROR_INVALID_PARAMETER, L"Unsupported ACE type in ACL", "RunTime::Acl::getInsertionIndex",
                        334);
        // In a list of ranks 0, 2, 2, 4 a new 2 goes to index 1 and a new 3 to index 3; a new 5
        // finds no such entry and is appended.
        if (other >= rank)
            return i;
    }
    return count;
}

Acl Acl::withoutSid(const Acl& source, PSID sid, bool denyOnly)
{
    Acl result;
    result.clear();
    result.copy(source.get());
    int i = result.findSid(sid, 0);
    while (i >= 0) {
        const BYTE type = result.getAce(static_cast<DWORD>(i)).type();
        // A grant that stays is stepped over with i + 1, or findSid would return it again without
        // end.
        if (denyOnly && type != ACCESS_DENIED_ACE_TYPE && type != ACCESS_DENIED_OBJECT_ACE_TYPE) {
            i = result.findSid(sid, static_cast<DWORD>(i) + 1);
        } else {
            // The next entry has moved to this index, so the search resumes at i; starting at i +
            // 1 would miss a second match directly behind the first.
            result.deleteAce(static_cast<DWORD>(i));
            i = result.findSid(sid, static_cast<DWORD>(i));
        }
    }
    return result;
}

Acl Acl::withoutUnmappedSids(PACL source)
{
    Acl result;
    result.clear();
    result.copy(source);
    // The count is read anew in each round because deletions lower it, and i advances just when
    // the entry stays.
    for (DWORD i = 0; i < result.aceCount();) {
        Sid sid;
        sid.loadFromPSid(result.getAce(i).sid());
        if (!sid.isMapped())
            result.deleteAce(i);
        else
            ++i;
    }
    return result;
}

Acl Acl::mergeFlags(const Acl& source, MaskMapping mapping)
{
    Acl result;
    result.clear();
    std::map<Ace, BYTE, AceLess> merged;
    for (auto it = source.begin(); it != source.end(); ++it) {
        Ace entry = *it;
        Ace key = entry;
        // With the flags zeroed, entries of the same type, mapped mask and SID share one key, and
        // their flags are gathered in the map's value.
        key.setFlags(0);
        if (mapping)
            key.setMask(mapping(key.mask()));
        auto found = merged.find(key);
        if (found == merged.end()) {
            merged.emplace(std::move(key), entry.flags());
            continue;
        }
        // Inherit-only survives only when both entries are inherit-only.
        const bool keep = (entry.flags() & INHERIT_ONLY_ACE) && (found->second & INHERIT_ONLY_ACE);
        // This may bring in the inherit-only bit, so keep is worked out beforehand. Flags 0x0A
        // (inherit-only, container) and 0x01 (object) give 0x0B, then 0x03 once the bit is
        // removed.
        found->second |= entry.flags();
        if (!keep)
            found->second &= static_cast<BYTE>(~INHERIT_ONLY_ACE);
    }
    for (const auto& [key, flags] : merged) {
        Ace entry = key;
        // The flags go in before add, because the inherited bit decides the rank; the order of the
        // map does not matter.
        entry.setFlags(flags);
        result.add(&entry, 1);
    }
    return result;
}

Acl Acl::mergeMasks(const Acl& source, MaskMapping mapping)
{
    Acl result;
    result.clear();
    std::map<Ace, DWORD, AceLess> merged;
    for (auto it = source.begin(); it != source.end(); ++it) {
        Ace entry = *it;
        Ace key = entry;
        // The flags stay in the key, so masks are joined just for entries that also agree in type,
        // flags and SID.
        key.setMask(0);
        const DWORD mask = mapping ? mapping(entry.mask()) : entry.mask();
        // A new key starts at 0, so masks 1 and 2 under one key end as 3.
        merged[key] |= mask;
    }
    for (const auto& [key, mask] : merged) {
        Ace entry = key;
        // Explicit and inherited entries were gathered under separate keys. Without the bit they
        // can become identical, and add then drops the second.
        entry.setFlags(static_cast<BYTE>(entry.flags() & ~INHERITED_ACE));
        entry.setMask(mask);
        result.add(&entry, 1);
    }
    return result;
}

Acl Acl::everyoneFullAccess()
{
    Acl result;
    result.clear();
    Ace entry;
    // Both inherit flags let files and subfolders receive the entry. GENERIC_ALL stays generic
    // here; mapFileGenericRights would turn it into FILE_ALL_ACCESS.
    entry.init(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, Sid::everyone());
    result.add(&entry, 1);
    return result;
}

DWORD mapFileGenericRights(DWORD mask)
{
    struct Row {
        DWORD generic;
        DWORD rights;
    };
    static constexpr Row rows[] = {
        {GENERIC_READ, FILE_GENERIC_READ},
        {GENERIC_WRITE, FILE_GENERIC_WRITE},
        {GENERIC_EXECUTE, FILE_GENERIC_EXECUTE},
        {GENERIC_ALL, FILE_ALL_ACCESS},
    };
    // The file rights contain no generic bits, so one row cannot trigger a later one, and other
    // bits pass through. GENERIC_READ with GENERIC_WRITE, 0xC0000000, becomes 0x00120089 |
    // 0x00120116 = 0x0012019F.
    for (const auto& row : rows)
        if (mask & row.generic)
            mask = (mask & ~row.generic) | row.rights;
    return mask;
}

}  // namespace RunTime
