/*
 * Checks how access control lists are built, ordered, merged and filtered. Tests lay out a source
 * list with rawList, which keeps the given order, hand it to an Acl operation, and turn the result
 * back into plain entries with entriesOf so that it can be compared by value. Expectations about
 * exact places rest on AddAce inserting at the index it is given, so those tests ask
 * addAceHonoursIndex first and skip, or leave out one check, where it does not. The last test
 * covers single object entries.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/win32_error.h"
#include "platform/acl.h"
#include "platform/security_fixture.h"

namespace {

using RunTime::Ace;
using RunTime::Acl;
using securitytest::aceOf;
using securitytest::Entry;
using securitytest::sameEntries;
using securitytest::sidFromString;

constexpr BYTE kAllow = ACCESS_ALLOWED_ACE_TYPE;
constexpr BYTE kDeny = ACCESS_DENIED_ACE_TYPE;
constexpr BYTE kAudit = SYSTEM_AUDIT_ACE_TYPE;
constexpr BYTE kInherited = INHERITED_ACE;

// A list holding the entries exactly in the order given, as another program may have written it.
Acl rawList(const std::vector<Entry>& entries)
{
    Acl acl;
    acl.clear();
    for (const auto& e : entries) {
        Ace ace = aceOf(e);
        // MAXDWORD as the starting index makes AddAce append, so the order of the vector is the
        // order in the list and no canonical sorting takes place.
        EXPECT_TRUE(AddAce(acl.get(), ACL_REVISION, MAXDWORD, ace.header(), ace.size()));
    }
    return acl;
}

// The SID is turned into its string form, so entries compare by value rather than by pointers into
// the list's memory.
std::vector<Entry> entriesOf(const Acl& acl)
{
    std::vector<Entry> entries;
    for (auto it = acl.begin(); it != acl.end(); ++it) {
        Ace ace = *it;
        RunTime::Sid sid;
        sid.loadFromPSid(ace.sid());
        entries.push_back({ace.type(), ace.flags(), ace.mask(), sid.toSidString()});
    }
    return entries;
}

constexpr const char* kWineAppends = "Wine's AddAce appends whatever the starting index";

const Entry D{kDeny, 0, 0x1, L"S-1-5-32-545"};
const Entry A{kAllow, 0, 0x2, L"S-1-5-32-544"};
const Entry I{kAllow, kInherited, 0x4, L"S-1-5-18"};

TEST(Acl, NewEntriesGoToTheFrontOfTheirRank)
{
    if (!securitytest::addAceHonoursIndex())
        GTEST_SKIP() << kWineAppends;
    struct Case {
        const char* name;
        Entry added;
        // The place the added entry should take in D, A, I, counted from 0.
        size_t index;
    };
    const Case cases[] = {
        {"explicit allow before the allow", {kAllow, 0, 0x8, L"S-1-1-0"}, 1},
        {"explicit deny before the deny", {kDeny, 0, 0x8, L"S-1-1-0"}, 0},
        {"inherited deny after the explicit ones", {kDeny, kInherited, 0x8, L"S-1-1-0"}, 2},
        {"inherited allow before the inherited allow", {kAllow, kInherited, 0x8, L"S-1-1-0"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is rebuilt for each case, so one insertion cannot shift the index expected by
        // the next.
        Acl acl = rawList({D, A, I});
        Ace ace = aceOf(c.added);
        acl.add(&ace, 1);
        std::vector<Entry> expected = {D, A, I};
        expected.insert(expected.begin() + static_cast<long>(c.index), c.added);
        EXPECT_EQ(entriesOf(acl), expected);
    }
}

TEST(Acl, CopyReaddsInCanonicalOrder)
{
    if (!securitytest::addAceHonoursIndex())
        GTEST_SKIP() << kWineAppends;
    const Entry A2{kAllow, 0, 0x20, L"S-1-1-0"};
    Acl copy;
    copy.clear();
    // Both entries are explicit allows. A goes in first and A2 is then put in front of it, so
    // entries of one rank come out reversed.
    copy.copy(rawList({A, A2}).get());
    EXPECT_EQ(entriesOf(copy), (std::vector<Entry>{A2, A}));
    // The same object is reused: A2 from the first copy must be gone, which shows that copy
    // replaces the contents instead of adding to them.
    copy.copy(rawList({A, D}).get());
    EXPECT_EQ(entriesOf(copy), (std::vector<Entry>{D, A}));
}

TEST(Acl, AnEntryAlreadyPresentIsNotAddedTwice)
{
    Acl acl = rawList({A});
    Ace same = aceOf(A);
    acl.add(&same, 1);
    EXPECT_EQ(entriesOf(acl), std::vector<Entry>{A});
    // The wider entry differs from A only in its mask, 0x3 against 0x2. It already covers A's
    // right, yet both stay: only a full match counts as present, and add does not merge.
    Entry wider = A;
    wider.mask = 0x3;
    Ace other = aceOf(wider);
    acl.add(&other, 1);
    EXPECT_TRUE(sameEntries(entriesOf(acl), {wider, A}));
}

// There are two separate refusals, one for the type of the entry being added and one for a type
// met in the list during the walk. Both carry code 87, ERROR_INVALID_PARAMETER, so the message
// text tells them apart.
TEST(Acl, TypesOutsideTheCanonicalFourAreRejected)
{
    auto expectInvalid = [](Acl& acl, const Entry& e, const wchar_t* text) {
        Ace ace = aceOf(e);
        try {
            acl.add(&ace, 1);
            ADD_FAILURE() << "added";
        } catch (const vosexception& error) {
            EXPECT_EQ(error.code, 87u);
            EXPECT_NE(error.message.find(text), std::wstring::npos);
        }
    };
    Acl empty;
    empty.clear();
    // With an empty list there is nothing to walk, so this error can only come from the new entry
    // itself.
    expectInvalid(empty, {kAudit, 0, 0x1, L"S-1-1-0"}, L"Invalid ACE type");

    // The walk stops at the first entry of the same or a later rank: the audit entry behind the
    // allow entry is only met by an entry that goes further.
    Acl mixed = rawList({A, {kAudit, 0, 0x1, L"S-1-1-0"}});
    Ace deny = aceOf(D);
    // The denial ranks before A, so the walk ends at index 0 and the add succeeds despite the
    // audit entry.
    mixed.add(&deny, 1);
    // Collects the check that cannot be made here. It is reported at the very end, so the
    // rejection below is still tested.
    testsupport::LeftOut leftOut;
    if (securitytest::addAceHonoursIndex())
        EXPECT_EQ(entriesOf(mixed).front(), D);
    else
        leftOut.add("the denial's place before the allow entry", kWineAppends);
    // An inherited allow ranks after A, so the walk goes on to the audit entry and fails there.
    expectInvalid(mixed, I, L"Unsupported ACE type in ACL");
    SKIP_LEFT_OUT(leftOut);
}

TEST(Acl, ListsGrowAsEntriesArrive)
{
    Acl acl;
    acl.clear();
    for (DWORD i = 0; i < 40; ++i) {
        // The masks repeat after 16 entries, but each SID is different, so none is dropped as a
        // duplicate and the count must reach 40.
        Ace ace = aceOf({kAllow, 0, 1u << (i % 16), L"S-1-5-21-1-2-3-" + std::to_wstring(1000 + i)});
        acl.add(&ace, 1);
    }
    EXPECT_EQ(acl.aceCount(), 40u);

    // The size field has 16 bits, and growth asks for twice the need.
    std::vector<Entry> many;
    for (DWORD i = 0; i < 900; ++i)
        many.push_back({kAllow, 0, 1, L"S-1-5-21-1-2-3-" + std::to_wstring(i)});
    std::vector<Ace> aces;
    for (const auto& e : many)
        aces.push_back(aceOf(e));
    try {
        // An entry takes 36 bytes: 8 for header and mask, 28 for a SID with five sub-authorities.
        // The 900 new ones need 32,400, which doubled would still fit in 65,535; with the 40
        // already present it is 33,840, and twice that does not.
        acl.add(aces.data(), static_cast<DWORD>(aces.size()));
        FAIL() << "grew past 64 KB";
    } catch (const vosexception& error) {
        EXPECT_NE(error.message.find(L"Unable to initialize ACL"), std::wstring::npos);
    }
}

TEST(Acl, MergesJoinEntriesThatDifferInOnePart)
{
    const std::wstring everyone = L"S-1-1-0";
    struct Case {
        const char* name;
        // True runs mergeMasks, which joins masks of entries with equal flags; false runs
        // mergeFlags, which joins flags of entries with equal masks.
        bool masks;
        // Applied to the masks before they are compared; null leaves them as they stand.
        RunTime::MaskMapping mapping;
        std::vector<Entry> source;
        std::vector<Entry> expected;
    };
    // Flags 3 are object and container inherit, 8 is inherit-only. Joining 0x0B with 0x01 gives
    // 0x03, because inherit-only survives only if both entries have it; 0x09 with 0x0A keeps it
    // and gives 0x0B. GENERIC_READ maps to 0x120089, the value of FILE_GENERIC_READ, so those two
    // become one entry.
    const Case cases[] = {
        {"masks of one SID and flags",
         true,
         nullptr,
         {{kAllow, 3, 0x1, everyone}, {kAllow, 3, 0x2, everyone}},
         {{kAllow, 3, 0x3, everyone}}},
        {"masks with other flags stay apart",
         true,
         nullptr,
         {{kAllow, 3, 0x1, everyone}, {kAllow, 1, 0x2, everyone}},
         {{kAllow, 3, 0x1, everyone}, {kAllow, 1, 0x2, everyone}}},
        {"merged masks become explicit",
         true,
         nullptr,
         {{kAllow, kInherited | 3, 0x1, everyone}},
         {{kAllow, 3, 0x1, everyone}}},
        {"generic read meets file read",
         true,
         RunTime::mapFileGenericRights,
         {{kAllow, 0, GENERIC_READ, everyone}, {kAllow, 0, FILE_GENERIC_READ, everyone}},
         {{kAllow, 0, 0x120089, everyone}}},
        {"inherit-only dropped when one entry lacks it",
         false,
         nullptr,
         {{kAllow, 0x0B, 0x1, everyone}, {kAllow, 0x01, 0x1, everyone}},
         {{kAllow, 0x03, 0x1, everyone}}},
        {"inherit-only kept when both have it",
         false,
         nullptr,
         {{kAllow, 0x09, 0x1, everyone}, {kAllow, 0x0A, 0x1, everyone}},
         {{kAllow, 0x0B, 0x1, everyone}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Acl source = rawList(c.source);
        Acl merged = c.masks ? Acl::mergeMasks(source, c.mapping) : Acl::mergeFlags(source, c.mapping);
        EXPECT_TRUE(sameEntries(entriesOf(merged), c.expected));
    }
}

TEST(Acl, GenericFileRightsAreSpelledOut)
{
    // Read is 0x120089 and write 0x120116, which together make 0x12019F. Bits that are not generic
    // are kept: DELETE, 0x10000, turns execute's 0x1200A0 into 0x1300A0, while 0x4 is already part
    // of full access.
    EXPECT_EQ(RunTime::mapFileGenericRights(GENERIC_READ | GENERIC_WRITE), 0x12019Fu);
    EXPECT_EQ(RunTime::mapFileGenericRights(GENERIC_ALL | 0x4), 0x1F01FFu);
    EXPECT_EQ(RunTime::mapFileGenericRights(GENERIC_EXECUTE | DELETE), 0x1300A0u);
}

TEST(Acl, StrippingOneSidKeepsWhatItShould)
{
    const Entry deny1{kDeny, 0, 0x1, L"S-1-5-32-545"};
    const Entry deny2{kDeny, 0, 0x2, L"S-1-5-32-545"};
    const Entry allow{kAllow, 0, 0x4, L"S-1-5-32-545"};
    Acl source = rawList({deny1, deny2, A, allow});
    auto users = sidFromString(L"S-1-5-32-545");
    // True removes only the denials of the SID and keeps its allow entry; false removes every
    // entry of that SID. A belongs to another SID and stays both times.
    EXPECT_TRUE(sameEntries(entriesOf(Acl::withoutSid(source, users.get(), true)), {allow, A}));
    EXPECT_TRUE(sameEntries(entriesOf(Acl::withoutSid(source, users.get(), false)), {A}));
    // The source is left as it was.
    EXPECT_EQ(entriesOf(source).size(), 4u);
}

TEST(Acl, EntriesOfDeletedAccountsAreDropped)
{
    // A SID of a made-up domain, which no account should match, between two built-in ones that do
    // resolve.
    const Entry gone{kAllow, 0, 0x1, L"S-1-5-21-1-2-3-4242"};
    Acl source = rawList({A, gone, I});
    EXPECT_TRUE(sameEntries(entriesOf(Acl::withoutUnmappedSids(source.get())), {A, I}));
}

TEST(Acl, EveryoneFullAccessStandsForAMissingList)
{
    EXPECT_EQ(entriesOf(Acl::everyoneFullAccess()), (std::vector<Entry>{{kAllow, 3, GENERIC_ALL, L"S-1-1-0"}}));
}

TEST(Ace, ObjectEntriesKeepTheirGuidsAndPlainOnesRefuseThem)
{
    const GUID type{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID inherited{0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
    Ace object;
    object.init(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 0x10, ACE_OBJECT_TYPE_PRESENT, type, inherited,
                RunTime::Sid::everyone());
    Ace copy(object);
    // The fixed part is 44 bytes: header, mask and flags make 12 and two GUIDs 32. The SID of
    // Everyone, with one sub-authority, adds 12.
    EXPECT_EQ(copy.size(), 44u + 12u);
    EXPECT_EQ(copy.getAceHeaderObjectFlags(), static_cast<DWORD>(ACE_OBJECT_TYPE_PRESENT));
    const GUID read = copy.getAceHeaderObjectType();
    EXPECT_EQ(std::memcmp(&type, &read, sizeof type), 0);
    EXPECT_TRUE(EqualSid(copy.sid(), RunTime::Sid::everyone().get()));

    Ace plain = aceOf(A);
    EXPECT_THROW(plain.getAceHeaderObjectFlags(), vexception);
    // A plain type given through the overload that takes GUIDs is refused as well.
    EXPECT_THROW(plain.init(kAllow, 0, 1, 0, type, inherited, RunTime::Sid::everyone()), vexception);
    EXPECT_THROW(RunTime::Ace::getSidOffset(4), vexception);
}

}  // namespace
