/*
 * Checks the SIDs, access entries and security descriptors that the core classes build by
 * comparing raw bytes. Expected SIDs come from sidBytes, actual ones from bytesOf or, out of a
 * finished access list, from acesOf, so both sides meet as plain byte vectors. The tests go from
 * single SIDs through copies and joined entry lists to a descriptor handed to CreateEventW, and
 * end with the exception for an entry without a SID. They share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/security_descriptor.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

using Bytes = std::vector<BYTE>;

// A SID as Windows lays it out: revision, count, 48-bit big-endian authority, little-endian RIDs.
Bytes sidBytes(BYTE authority, const std::vector<DWORD>& subAuthorities)
{
    Bytes bytes = {1, static_cast<BYTE>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
    // Each RID goes in lowest byte first: 544 is 0x220 and becomes 20 02 00 00. With {32, 544} the
    // result is 8 + 2 * 4 = 16 bytes.
    for (DWORD rid : subAuthorities)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<BYTE>(rid >> shift));
    return bytes;
}

Bytes bytesOf(PSID sid)
{
    auto* first = static_cast<const BYTE*>(sid);
    // GetLengthSid takes the length from the SID's own count byte, so the pointer must already
    // lead to a valid SID.
    return Bytes(first, first + GetLengthSid(sid));
}

// A decoded copy of one access entry. It owns its SID bytes, so it stays usable after the list is
// freed.
struct Ace {
    BYTE type;
    BYTE flags;
    // Length of the whole entry in bytes, with its 8 bytes before the SID included.
    WORD size;
    DWORD mask;
    Bytes sid;
};

// Reads the entries of an access list from its bytes, as a consumer on Windows would.
std::vector<Ace> acesOf(const ACL* acl)
{
    std::vector<Ace> aces;
    const BYTE* entry = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        Ace ace{};
        ace.type = entry[0];
        ace.flags = entry[1];
        // The fields are copied out of the byte buffer, which avoids reading it through a pointer
        // of another type.
        std::memcpy(&ace.size, entry + 2, sizeof ace.size);
        std::memcpy(&ace.mask, entry + 4, sizeof ace.mask);
        const BYTE* sid = entry + 8;
        // Byte 1 of a SID is its sub-authority count, so a count of 2 gives 8 + 4 * 2 = 16 bytes.
        ace.sid.assign(sid, sid + 8 + 4 * sid[1]);
        aces.push_back(ace);
        // Entries differ in length, so the stored size is the only way to the next one: 20 bytes
        // with one sub-authority, 24 with two.
        entry += ace.size;
    }
    return aces;
}

TEST(SecurityDescriptorTest, WellKnownSidsHaveTheirIdentifiers)
{
    struct Case {
        const char* name;
        std::function<VSID()> make;
        Bytes expected;
    };
    const Case cases[] = {
        {"everyone", VSID::everyone, sidBytes(1, {0})},
        {"admins", VSID::admins, sidBytes(5, {32, 544})},
        {"system", VSID::system, sidBytes(5, {18})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VSID sid = c.make();
        // Stops here on an invalid SID, because bytesOf would trust its count byte for the length
        // to read.
        ASSERT_TRUE(IsValidSid(sid.get()));
        EXPECT_EQ(bytesOf(sid.get()), c.expected);
    }
}

TEST(SecurityDescriptorTest, CopyOwnsItsOwnSid)
{
    auto original = std::make_unique<VSID>(VSID::admins());
    VSID copy(*original);
    EXPECT_NE(copy.get(), original->get());
    EXPECT_TRUE(EqualSid(copy.get(), original->get()));
    // The original goes first, so a copy that merely borrowed its pointer would now read freed
    // memory.
    original.reset();
    EXPECT_EQ(bytesOf(copy.get()), sidBytes(5, {32, 544}));

    // Copying must also cope with a VSID that holds no SID at all.
    VSID empty;
    VSID emptyCopy(empty);
    EXPECT_TRUE(emptyCopy.empty());
}

TEST(SecurityDescriptorTest, EveryoneDescriptorHoldsOneGenericAllEntry)
{
    SecurityDescriptor security(SecurityEntryList(VSID::everyone(), GENERIC_ALL, true), false);

    auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(security.descriptor());
    EXPECT_EQ(descriptor->Revision, SECURITY_DESCRIPTOR_REVISION);
    // Exact equality also rules out SE_SELF_RELATIVE, so the fields below are real pointers and
    // not offsets.
    EXPECT_EQ(descriptor->Control, SE_DACL_PRESENT);
    EXPECT_EQ(descriptor->Owner, nullptr);
    EXPECT_EQ(descriptor->Group, nullptr);
    EXPECT_EQ(descriptor->Sacl, nullptr);
    ASSERT_EQ(descriptor->Dacl, security.dacl());

    const Bytes header(reinterpret_cast<const BYTE*>(security.dacl()),
                       reinterpret_cast<const BYTE*>(security.dacl()) + sizeof(ACL));
    // Bytes 2 and 3 are the list size, 8 for the header plus one 20-byte entry; bytes 4 and 5 are
    // the entry count.
    EXPECT_EQ(header, (Bytes{ACL_REVISION, 0, 28, 0, 1, 0, 0, 0}));
    auto aces = acesOf(security.dacl());
    ASSERT_EQ(aces.size(), 1u);
    EXPECT_EQ(aces[0].type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(aces[0].flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(aces[0].size, 20);
    EXPECT_EQ(aces[0].mask, static_cast<DWORD>(GENERIC_ALL));
    EXPECT_EQ(aces[0].sid, sidBytes(1, {0}));

    const SECURITY_ATTRIBUTES* attributes = security.attributes();
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(attributes->lpSecurityDescriptor, security.descriptor());
    EXPECT_FALSE(attributes->bInheritHandle);
}

TEST(SecurityDescriptorTest, JoinedListKeepsOrderAndOutlivesItsSources)
{
    // Declared outside the block so that the descriptor is read after the joined list is gone too.
    std::unique_ptr<SecurityDescriptor> security;
    {
        auto first = std::make_unique<SecurityEntryList>(SecurityEntryList(VSID::admins(), GENERIC_ALL, true) +
                                                         SecurityEntryList(VSID::system(), GENERIC_ALL, false));
        auto second = std::make_unique<SecurityEntryList>(
            SecurityEntryList(VSID::everyone(), 0x1300E7, CONTAINER_INHERIT_ACE, true) +
            SecurityEntryList(VSID::everyone(), 0x130080, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, true));
        SecurityEntryList joined = *first + *second;
        // Both sources are destroyed before the descriptor is built, so the joined list must hold
        // SIDs of its own.
        first.reset();
        second.reset();
        security = std::make_unique<SecurityDescriptor>(joined, false);
    }

    struct Expected {
        BYTE flags;
        DWORD mask;
        Bytes sid;
    };
    // The first two entries were given no inheritance flags and still carry both, whichever bool
    // they were built with.
    const Expected expected[] = {
        {OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, sidBytes(5, {32, 544})},
        {OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, sidBytes(5, {18})},
        {CONTAINER_INHERIT_ACE, 0x1300E7, sidBytes(1, {0})},
        {OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, 0x130080, sidBytes(1, {0})},
    };
    auto aces = acesOf(security->dacl());
    // A different count stops the test, which keeps the index below inside the expected table.
    ASSERT_EQ(aces.size(), std::size(expected));
    WORD total = sizeof(ACL);
    for (size_t i = 0; i < aces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(aces[i].type, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(aces[i].flags, expected[i].flags);
        EXPECT_EQ(aces[i].mask, expected[i].mask);
        EXPECT_EQ(aces[i].sid, expected[i].sid);
        EXPECT_EQ(aces[i].size, 8 + expected[i].sid.size());
        total = static_cast<WORD>(total + aces[i].size);
    }
    // The header and four entries add up to 8 + 24 + 20 + 20 + 20 = 92 bytes.
    EXPECT_EQ(security->dacl()->AclSize, total);
}

TEST(SecurityDescriptorTest, InheritFlagDecidesWhetherCreatedHandlesAreInherited)
{
    for (bool inherit : {false, true}) {
        SCOPED_TRACE(inherit);
        SecurityDescriptor security(SecurityEntryList(VSID::everyone(), GENERIC_ALL, true), inherit);
        const UniqueHandle event(CreateEventW(security.attributes(), TRUE, FALSE, nullptr));
        ASSERT_NE(event.get(), nullptr);
        // Starts with all low bits set, so a call that left the value untouched would fail the
        // case without inheritance.
        DWORD flags = 0xFF;
        ASSERT_TRUE(GetHandleInformation(event.get(), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, inherit ? static_cast<DWORD>(HANDLE_FLAG_INHERIT) : 0u);
    }
}

TEST(SecurityDescriptorTest, EntryWithoutSidFailsInSetEntriesInAcl)
{
    try {
        SecurityDescriptor security(SecurityEntryList(VSID(), GENERIC_ALL, true), false);
        // Reached only when the constructor did not throw.
        FAIL() << "no exception";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_NE(e.message.find(L"SetEntriesInAcl"), std::wstring::npos);
        // front() on an empty trace would be undefined, so this check has to stop the test.
        ASSERT_FALSE(e.trace.empty());
        EXPECT_EQ(e.trace.front().function, "SecurityDescriptor::SecurityDescriptor");
    }
}

}  // namespace
