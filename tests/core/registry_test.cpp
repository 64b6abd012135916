/*
 * Tests the registry class against a key of its own: reads with defaults, faults on wrong types
 * and sizes, the two registry views, writes, and sharing between processes. Values are stored
 * through the class or, where a test needs data the class would not write, through storeRaw and
 * storeText; faultOf turns what a lookup throws into a text to compare. The sharing test starts
 * RegistryChild in a second process and hands it the key's name in an environment variable.
 * Outside Windows, further tests write and read the substitute's registry file directly, to pin
 * its format and the handling of edits and damage.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "support/checks.h"
#include "support/child_process.h"

namespace {

// Under Wine the prefix outlives the test, so a test key is removed from both views; on Linux
// the machine root belongs to the test process alone.
void removeTestKey(const std::wstring& subKey)
{
#ifdef _WIN32
    // The same path can name a different key in each view, and a test may have created either, so
    // a view without the key is passed over.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        UniqueKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_ALL_ACCESS | view, key.put()) != ERROR_SUCCESS)
            continue;
        // Subkeys such as Only32 have to go before the key itself, because RegDeleteKeyExW refuses
        // a key that has any. The view is given again there so that it deletes the key just
        // emptied.
        RegDeleteTreeW(key.get(), nullptr);
        key.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), view, 0);
    }
#else
    (void)subKey;
#endif
}

// Raw data as another program may have stored it; text gets its terminating zero.
void storeRaw(HKEY key, const std::wstring& name, DWORD type, const void* data, size_t size)
{
    // The size goes through as given, so a caller can store a REG_DWORD of two bytes. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
}

void storeText(HKEY key, const std::wstring& name, DWORD type, const std::wstring& text)
{
    // The added character is the terminator that c_str() supplies. A REG_MULTI_SZ passed as
    // "one\0two\0" with 8 characters is thus stored as 9 and ends in the two zeros that close such
    // a list.
    storeRaw(key, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// The message of what the call threw, marked when it was a Win32 error rather than a fault.
template <typename Call>
std::wstring faultOf(Call call)
{
    // Callers compare the whole returned text, so the prefix on a Win32 error keeps it from
    // passing for a type or size fault, and "no fault" fails a comparison where a throw was due.
    try {
        call();
    } catch (const vosexception& e) {
        return L"Win32 error: " + e.message;
    } catch (const vexception& e) {
        EXPECT_EQ(e.trace.front().function, "registry::lookup");
        return e.message;
    }
    return L"no fault";
}

using testsupport::endsWith;

// A key of this test alone, under HKEY_LOCAL_MACHINE\SOFTWARE where both views apply.
class RegistryTest : public testing::Test {
protected:
    // Runs after the test body has ended, even by a failed ASSERT, so the registry objects local
    // to the test have closed their handles by then.
    void TearDown() override { removeTestKey(subKey); }

    const std::wstring subKey = L"SOFTWARE\\TorvelRegistryTest-" + RunTime::uniqueName(true);
};

TEST_F(RegistryTest, MissingKeyAndValueLeaveTheDefault)
{
    // The last argument false creates the key when it is missing; true only opens it and throws if
    // it is not there.
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    // First the key itself is missing, then only the value; callers get the same error for both.
    for (const std::wstring& where : {subKey + L"\\Missing", subKey}) {
        SCOPED_TRACE(where);
        // 77 is a value no lookup here could deliver, so finding it afterwards shows that the
        // variable was left alone.
        DWORD number = 77;
        EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, where, L"Absent", number, registry::viewOwn),
                  ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(number, 77u);
        std::wstring text = L"default";
        EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, where, L"Absent", text, REG_SZ, registry::viewOwn),
                  ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(text, L"default");
        EXPECT_FALSE(registry::valueExists(HKEY_LOCAL_MACHINE, where, L"Absent", registry::viewOwn));
    }
    // The same promises for a lookup through a key already held open, where getDword gives back
    // its second argument.
    DWORD number = 77;
    std::wstring text = L"default";
    EXPECT_EQ(held.lookup(L"Absent", number), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(held.lookup(L"Absent", text), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(number, 77u);
    EXPECT_EQ(text, L"default");
    EXPECT_EQ(held.getDword(L"Absent", 5), 5u);
    EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, subKey, registry::viewOwn));
    EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, subKey + L"\\Missing", registry::viewOwn));
}

TEST_F(RegistryTest, DwordValueIsRead)
{
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    held.set(L"Number", DWORD{42});
    DWORD number = 0;
    // Value names ignore case: "Number" is found as "number" here and as "NUMBER" below.
    EXPECT_EQ(held.lookup(L"number", number), ERROR_SUCCESS);
    EXPECT_EQ(number, 42u);
    // Reset so that the second lookup cannot pass on the result of the first.
    number = 0;
    EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, subKey, L"NUMBER", number, registry::viewOwn), ERROR_SUCCESS);
    EXPECT_EQ(number, 42u);
    EXPECT_EQ(held.getDword(L"Number", 5), 42u);
    EXPECT_TRUE(registry::valueExists(HKEY_LOCAL_MACHINE, subKey, L"Number", registry::viewOwn));
}

// The size of ShortText follows wchar_t: with two bytes it is one letter and the terminator, with
// four bytes the terminator alone, 4 bytes either way. Its size therefore fits a DWORD and only
// the type can be at fault.
TEST_F(RegistryTest, DwordLookupFaultsOnWrongTypeOrSizeAndKeepsTheDefault)
{
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    // Text whose data, terminator included, fills exactly four bytes.
    held.set(L"ShortText", std::wstring(4 / sizeof(wchar_t) - 1, L'a').c_str());
    const BYTE twoBytes[2] = {1, 0};
    storeRaw(held.key.get(), L"ShortDword", REG_DWORD, twoBytes, sizeof twoBytes);
    // The right size under the wrong type, the counterpart of ShortDword above.
    const BYTE fourBytes[4] = {1, 2, 3, 4};
    storeRaw(held.key.get(), L"Binary", REG_BINARY, fourBytes, sizeof fourBytes);

    const struct {
        const wchar_t* name;
        const wchar_t* fault;
    } cases[] = {{L"ShortText", L"type"}, {L"Binary", L"type"}, {L"ShortDword", L"size"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD number = 77;
        // Through an open key the fault names the value alone; the static form below knows the
        // path and puts it in front.
        EXPECT_EQ(faultOf([&] { held.lookup(c.name, number); }),
                  std::wstring(L"RegQueryValueEx invalid ") + c.fault + L" of '" + c.name + L"'");
        EXPECT_EQ(faultOf([&] { registry::lookup(HKEY_LOCAL_MACHINE, subKey, c.name, number, registry::viewOwn); }),
                  std::wstring(L"RegQueryValueEx invalid ") + c.fault + L" of '" + subKey + L"\\" + c.name + L"'");
        EXPECT_EQ(number, 77u);
        // getDword does not pass the fault on: a value that is there but unusable also yields the
        // given default.
        EXPECT_EQ(held.getDword(c.name, 5), 5u);
    }

    // Data longer than a DWORD is only reported.
    held.set(L"LongText", L"longer than four bytes");
    const ULONGLONG quad = 1;
    storeRaw(held.key.get(), L"Quad", REG_QWORD, &quad, sizeof quad);
    // Neither fits the four bytes of a DWORD, so the read ends with ERROR_MORE_DATA and the type
    // is not judged: text and REG_QWORD give the same answer, without a throw.
    for (const wchar_t* name : {L"LongText", L"Quad"}) {
        SCOPED_TRACE(name);
        DWORD number = 77;
        EXPECT_EQ(held.lookup(name, number), ERROR_MORE_DATA);
        EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, subKey, name, number, registry::viewOwn), ERROR_MORE_DATA);
        EXPECT_EQ(number, 77u);
        EXPECT_EQ(held.getDword(name, 5), 5u);
    }
}

// The expected texts contain fixed line numbers of the places that throw. Moving that code, even
// by adding a line above it, means changing the numbers here.
TEST_F(RegistryTest, FaultTextsNameTheLineOfEachSite)
{
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    // Text that fills four bytes, so that the type and not the size is refused.
    held.set(L"Text", std::wstring(4 / sizeof(wchar_t) - 1, L'a').c_str());
    const BYTE twoBytes[2] = {1, 0};
    storeRaw(held.key.get(), L"Short", REG_DWORD, twoBytes, sizeof twoBytes);
    // A number, for the string lookups below to refuse by type.
    held.set(L"Number", DWORD{1});

    // Shared by the calls through references; their contents do not matter, as only the thrown
    // text is compared.
    DWORD number = 0;
    std::wstring text;
    const struct {
        std::function<void()> call;
        std::wstring text;
    } cases[] = {
        {[&] { held.lookup(L"Text", number); },
         L"RegQueryValueEx invalid type of 'Text'\n   at (registry::lookup line 325)"},
        {[&] { held.lookup(L"Short", number); },
         L"RegQueryValueEx invalid size of 'Short'\n   at (registry::lookup line 327)"},
        {[&] { registry::lookup(HKEY_LOCAL_MACHINE, subKey, L"Text", number, registry::viewOwn); },
         L"RegQueryValueEx invalid type of '" + subKey + L"\\Text'\n   at (registry::lookup line 444)"},
        {[&] { registry::lookup(HKEY_LOCAL_MACHINE, subKey, L"Short", number, registry::viewOwn); },
         L"RegQueryValueEx invalid size of '" + subKey + L"\\Short'\n   at (registry::lookup line 446)"},
        {[&] { registry::lookup(HKEY_LOCAL_MACHINE, subKey, L"Number", text, REG_SZ, registry::viewOwn); },
         L"RegGetValue invalid type of '" + subKey + L"\\Number'\n   at (registry::lookup line 568)"},
        {[&] { held.lookup(L"Number", text); },
         L"RegGetValue invalid type of 'Number'\n   at (registry::lookup line 638)"},
        {[&] { registry::getstr(HKEY_LOCAL_MACHINE, subKey, L"Missing", registry::viewOwn); },
         win32ErrorText(ERROR_FILE_NOT_FOUND, (L"lookup subKey=" + subKey + L" value=Missing").c_str()) +
             L"\n   at (registry::getstr line 736)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        if (const auto e = testsupport::thrown<vexception>(c.call)) {
            EXPECT_EQ(e->toString(), c.text);
        }
    }
}

TEST_F(RegistryTest, StringLookupReadsPlainAndExpandedText)

{
    // Set in mixed case while the stored text asks for it in capitals, because names of
    // environment variables ignore case.
    ASSERT_TRUE(SetEnvironmentVariableW(L"Torvel_Registry_Test", L"C:\\Expanded"));
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    held.set(L"Plain", L"plain text");
    // The second variable does not exist, and such a reference has to stay in the result exactly
    // as written.
    storeText(held.key.get(), L"Expandable", REG_EXPAND_SZ, L"%TORVEL_REGISTRY_TEST%\\bin;%Torvel_Undefined_Variable%");
    storeText(held.key.get(), L"Multi", REG_MULTI_SZ, std::wstring(L"one\0two\0", 8));
    held.set(L"Number", DWORD{1});

    const struct {
        const wchar_t* name;
        const wchar_t* text;
    } readable[] = {{L"Plain", L"plain text"}, {L"Expandable", L"C:\\Expanded\\bin;%Torvel_Undefined_Variable%"}};
    for (const auto& c : readable) {
        SCOPED_TRACE(c.name);
        std::wstring text;
        EXPECT_EQ(held.lookup(c.name, text), ERROR_SUCCESS);
        EXPECT_EQ(text, c.text);
    }
    // A list and a number are both refused as plain text, and the caller's text keeps its default.
    for (const wchar_t* name : {L"Multi", L"Number"}) {
        SCOPED_TRACE(name);
        std::wstring text = L"default";
        EXPECT_EQ(faultOf([&] { held.lookup(name, text); }),
                  std::wstring(L"RegGetValue invalid type of '") + name + L"'");
        EXPECT_EQ(text, L"default");
    }
    // A null value deletes the variable, which would otherwise stay in the process for the tests
    // that follow.
    SetEnvironmentVariableW(L"Torvel_Registry_Test", nullptr);
}

// REG_SZ and REG_EXPAND_SZ each accept the other, while REG_MULTI_SZ goes with itself alone and
// then yields just its first string.
TEST_F(RegistryTest, StaticStringLookupTakesTheExpectedTypeOrItsStringPartner)
{
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    storeText(held.key.get(), L"Plain", REG_SZ, L"plain");
    storeText(held.key.get(), L"Expandable", REG_EXPAND_SZ, L"expandable");
    // 13 counts "first", its zero, "second" and its zero; storeText adds the zero that ends the
    // list.
    storeText(held.key.get(), L"Multi", REG_MULTI_SZ, std::wstring(L"first\0second\0", 13));
    // Read as two-byte characters these would be the text "ab" with its terminator, but the type
    // REG_BINARY is refused whatever the data looks like.
    const BYTE bytes[6] = {'a', 0, 'b', 0, 0, 0};
    storeRaw(held.key.get(), L"Binary", REG_BINARY, bytes, sizeof bytes);

    const struct {
        const wchar_t* name;
        DWORD expectedType;
        const wchar_t* text;  // null: the type is refused
    } cases[] = {
        {L"Plain", REG_SZ, L"plain"},           {L"Plain", REG_EXPAND_SZ, L"plain"},
        {L"Expandable", REG_SZ, L"expandable"}, {L"Expandable", REG_EXPAND_SZ, L"expandable"},
        {L"Multi", REG_MULTI_SZ, L"first"},     {L"Multi", REG_SZ, nullptr},
        {L"Plain", REG_MULTI_SZ, nullptr},      {L"Expandable", REG_MULTI_SZ, nullptr},
        {L"Binary", REG_SZ, nullptr},
    };
    for (const auto& c : cases) {
        // Both traces are needed because the same name comes up with several expected types.
        SCOPED_TRACE(testing::Message() << "type " << c.expectedType);
        SCOPED_TRACE(c.name);
        std::wstring text = L"default";
        if (c.text) {
            EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, subKey, c.name, text, c.expectedType, registry::viewOwn),
                      ERROR_SUCCESS);
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_EQ(faultOf([&] {
                          registry::lookup(HKEY_LOCAL_MACHINE, subKey, c.name, text, c.expectedType, registry::viewOwn);
                      }),
                      L"RegGetValue invalid type of '" + subKey + L"\\" + c.name + L"'");
            EXPECT_EQ(text, L"default");
        }
    }
}

TEST_F(RegistryTest, GetstrThrowsAMissingValueAsFileNotFound)
{
    // The temporary object closes its key at the end of the statement, so getstr has to open the
    // key itself.
    registry(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false).set(L"Present", L"text");
    EXPECT_EQ(registry::getstr(HKEY_LOCAL_MACHINE, subKey, L"Present", registry::viewOwn), L"text");

    // A missing value and a missing key must end in the same exception, and the message tells
    // which path was asked.
    const struct {
        std::wstring subKey;
        std::wstring name;
    } cases[] = {{subKey, L"PRODUCT_ROOT_D"}, {subKey + L"\\Missing", L"PRODUCT_ROOT_D"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subKey);
        if (const auto e = testsupport::thrown<VFileNotFoundException>(
                [&] { registry::getstr(HKEY_LOCAL_MACHINE, c.subKey, c.name, registry::viewOwn); })) {
            // Only the end of the message is compared, since the text before it is the system's
            // wording of the error.
            EXPECT_TRUE(endsWith(e->message, L" at lookup subKey=" + c.subKey + L" value=" + c.name)) << e->message;
            EXPECT_EQ(e->trace.front().function, "registry::getstr");
        }
    }
    if (const auto e = testsupport::thrown<VFileNotFoundException>(
            [&] { registry::getConfigString(L"TorvelRegistryTestAbsent"); })) {
        EXPECT_TRUE(endsWith(e->message,
                             L" at lookup subKey=SOFTWARE\\Torvel\\KVZ Config\\Config "
                             L"value=TorvelRegistryTestAbsent"))
            << e->message;
    }
}

TEST_F(RegistryTest, ViewArgumentSelectsTheRegistryView)
{
    // SOFTWARE is kept separately for each view, so these two lines write two different keys under
    // one path, and the number read back tells which of them a lookup reached.
    registry(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false).set(L"Bits", DWORD{32});
    registry(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY, false).set(L"Bits", DWORD{64});
    const std::wstring only32 = subKey + L"\\Only32";
    registry(HKEY_LOCAL_MACHINE, only32, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false).set(L"Here", L"yes");

    // Only view 1 leads to the 32-bit key. The other numbers, including ones out of range such as
    // -1, read the 64-bit one.
    const struct {
        int view;
        DWORD bits;
    } cases[] = {{0, 64}, {1, 32}, {2, 64}, {3, 64}, {4, 64}, {-1, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        DWORD bits = 0;
        EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, subKey, L"Bits", bits, c.view), ERROR_SUCCESS);
        EXPECT_EQ(bits, c.bits);
        // Only32 exists in the 32-bit view alone, so the two existence checks must agree with the
        // view that the lookup chose.
        EXPECT_EQ(registry::keyExists(HKEY_LOCAL_MACHINE, only32, c.view), c.bits == 32);
        EXPECT_EQ(registry::valueExists(HKEY_LOCAL_MACHINE, only32, L"Here", c.view), c.bits == 32);
    }
}

TEST_F(RegistryTest, SetStoresTextWithItsTerminator)
{
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    // Sizes count the terminator: "ab" takes 3 characters, and an empty text still stores 1 rather
    // than a value without data.
    const struct {
        const wchar_t* text;
        DWORD characters;
    } cases[] = {{L"ab", 3}, {L"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        held.set(L"Text", c.text);
        DWORD type = REG_NONE;
        DWORD size = 0;
        // With no buffer given, the call reports the type and the size in bytes without copying
        // data.
        EXPECT_EQ(RegQueryValueExW(held.key.get(), L"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(size, c.characters * sizeof(wchar_t));
    }
}

TEST_F(RegistryTest, KeyAndWriteFailuresAreWin32Errors)
{
    // The message and the trace tell opening from creating: true as the last argument goes through
    // registry::open, false in the next case through registry::create.
    if (const auto e = testsupport::thrown<VFileNotFoundException>(
            [&] { registry(HKEY_LOCAL_MACHINE, subKey + L"\\Missing", KEY_READ, true); })) {
        EXPECT_TRUE(endsWith(e->message, L" at RegOpenKeyEx subKey=" + subKey + L"\\Missing")) << e->message;
        EXPECT_EQ(e->trace.front().function, "registry::open");
    }
    // A subkey path that starts with a backslash is refused as a bad path name, even though
    // creating is allowed.
    if (const auto e = testsupport::thrown<vosexception>(
            [&] { registry(HKEY_LOCAL_MACHINE, L"\\" + subKey, KEY_ALL_ACCESS, false); })) {
        EXPECT_EQ(e->code, static_cast<DWORD>(ERROR_BAD_PATHNAME));
        EXPECT_TRUE(endsWith(e->message, L" at RegCreateKeyEx subKey=\\" + subKey)) << e->message;
        EXPECT_EQ(e->trace.front().function, "registry::create");
    }

    // Creates the key and lets go of it at once, so that it can be opened again with read access
    // only.
    registry(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    registry readOnly(HKEY_LOCAL_MACHINE, subKey, KEY_READ, true);
    const DWORD number = 1;
    // The two rounds take the DWORD and the text overload of set, and both have to report the
    // denial alike.
    for (int form = 0; form < 2; ++form) {
        if (const auto e = testsupport::thrown<VAccessDeniedException>(
                [&] { form == 0 ? readOnly.set(L"Denied", number) : readOnly.set(L"Denied", L"text"); })) {
            EXPECT_TRUE(endsWith(e->message, L" at RegSetValueEx valueName=Denied")) << e->message;
            EXPECT_EQ(e->trace.front().function, "registry::set");
        }
    }
    // Neither of the refused writes may have left a value behind.
    EXPECT_FALSE(registry::valueExists(HKEY_LOCAL_MACHINE, subKey, L"Denied", registry::viewOwn));
}

// Another process sees what this one wrote, and this one sees the other's writes even after it
// read the key; writes of both at the same time all arrive.
TEST_F(RegistryTest, ProcessesShareTheRegistry)
{
    // The child learns the key's name from this variable, so it has to be set before the child
    // starts.
    ASSERT_TRUE(SetEnvironmentVariableW(L"TORVEL_REGISTRY_TEST_KEY", subKey.c_str()));
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, false);
    held.set(L"FromParent", DWORD{1234});
    std::wstring text;
    // Reads the registry before the child writes, so that an answer kept from this moment would
    // show as a missing FromChild further down.
    EXPECT_EQ(held.lookup(L"FromChild", text), ERROR_FILE_NOT_FOUND);

    // The thread works through a handle of its own, opened for writing alone, while the child
    // writes beside it.
    std::thread writer([this] {
        registry own(HKEY_LOCAL_MACHINE, subKey, KEY_SET_VALUE, true);
        for (DWORD i = 0; i < 25; ++i)
            own.set(L"Parent" + std::to_wstring(i), i);
    });
    // This must stay an EXPECT: leaving the test here with the thread still joinable would end the
    // whole process through std::terminate.
    EXPECT_EQ(testsupport::runChildTest("RegistryChild.WritesBesideItsParent"), 0);
    writer.join();
    SetEnvironmentVariableW(L"TORVEL_REGISTRY_TEST_KEY", nullptr);

    EXPECT_EQ(held.lookup(L"FromChild", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"child text");
    // The default 99 lies outside 0 to 24, so a write lost by either side cannot pass for a stored
    // number.
    for (DWORD i = 0; i < 25; ++i) {
        EXPECT_EQ(held.getDword(L"Parent" + std::to_wstring(i), 99), i);
        EXPECT_EQ(held.getDword(L"Child" + std::to_wstring(i), 99), i);
    }
}

TEST(RegistryChild, WritesBesideItsParent)
{
    // In an ordinary run this test returns at once and passes; its work is done when the parent
    // test starts it in a process of its own.
    if (!testsupport::isChildTest("RegistryChild.WritesBesideItsParent"))
        return;  // only the parent test runs this
    VEnvironmentVariables environment;
    environment.load();
    ASSERT_TRUE(environment.exist(L"TORVEL_REGISTRY_TEST_KEY"));
    const std::wstring subKey = environment[L"TORVEL_REGISTRY_TEST_KEY"];

    DWORD number = 0;
    // The parent stored 1234 before starting this process, so the value has to be visible here
    // from the start.
    EXPECT_EQ(registry::lookup(HKEY_LOCAL_MACHINE, subKey, L"FromParent", number, registry::viewOwn), ERROR_SUCCESS);
    EXPECT_EQ(number, 1234u);
    registry held(HKEY_LOCAL_MACHINE, subKey, KEY_SET_VALUE, true);
    for (DWORD i = 0; i < 25; ++i)
        held.set(L"Child" + std::to_wstring(i), i);
    held.set(L"FromChild", L"child text");
}

#ifndef _WIN32
// The substitute's registry file, as a person reads and writes it.

std::string registryFile() { return std::string(std::getenv("WINAPI_ROOT")) + "/registry.reg"; }

void writeFile(const std::string& text)
{
    // Replaces the content of the existing file, and binary mode keeps line ends as the test wrote
    // them.
    std::ofstream out(registryFile(), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFile()
{
    std::ifstream in(registryFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<BYTE> dataOf(const std::wstring& text)
{
    // Takes the characters as they lie in memory and adds no terminator, so the expected values
    // below count it themselves: L"default" with length 8 is seven letters and the zero.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(bytes, bytes + text.size() * sizeof(wchar_t));
}

TEST(RegistryFileTest, HandWrittenFileIsReadWithEachType)
{
    // The file mixes both kinds of line end, a comment line, a section name in other case and data
    // wrapped with a backslash. The number in hex(...) is the value's type, and text in hex has
    // two bytes a character, low byte first: 25,00 is "%".
    writeFile(
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; written by hand\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Torvel\\KVZ Config\\Config]\r\n"
        "\"PRODUCT_ROOT_D\"=\"C:\\\\Program Files (x86)\\\\Torvel \\\"Panel\\\"\"\r\n"
        "\"Debug\"=dword:0000002A\r\n"
        "\r\n"
        "[hkey_local_machine\\Software\\HandWritten]\n"
        "@=\"default\"\n"
        "\"Expandable\"=hex(2):25,00,54,00,46,00,25,00,5c,00,78,00,00,00\n"
        "\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"
        "\"Quad\"=hex(b):2a,00,00,00,00,00,00,00\n"
        "\"Binary\"=hex:01,02,\\\n"
        "  03,04,05\n"
        "\"ShortDword\"=hex(4):01,00\n"
        "\"Wide\"=\"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n"
        "\"Pair\"=hex(1):3d,d8,00,de,00,00\n");
    ASSERT_TRUE(SetEnvironmentVariableW(L"TF", L"expanded"));

    // The file has this value below WOW6432Node, so it is found only if the configuration is read
    // from the 32-bit view.
    EXPECT_EQ(registry::getConfigString(L"PRODUCT_ROOT_D"), L"C:\\Program Files (x86)\\Torvel \"Panel\"");
    DWORD number = 0;
    // Found despite the other case, and the digits are hexadecimal: 2A is 42.
    EXPECT_EQ(registry::lookupConfig(L"debug", number), ERROR_SUCCESS);
    EXPECT_EQ(number, 42u);

    // The section was written as "Software\HandWritten"; key names ignore case as well.
    registry held(HKEY_LOCAL_MACHINE, L"SOFTWARE\\HANDWRITTEN", KEY_READ, true);
    // The empty name asks for the line that starts with "@". "Pair" holds the two surrogates d83d
    // and de00, which have to arrive as one character, so its expected length with the terminator
    // is 2.
    const struct {
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {L"", REG_SZ, dataOf(std::wstring(L"default", 8))},
        {L"Expandable", REG_EXPAND_SZ, dataOf(std::wstring(L"%TF%\\x", 7))},
        {L"Multi", REG_MULTI_SZ, dataOf(std::wstring(L"one\0two\0", 9))},
        {L"Quad", REG_QWORD, {0x2a, 0, 0, 0, 0, 0, 0, 0}},
        {L"Binary", REG_BINARY, {1, 2, 3, 4, 5}},
        {L"ShortDword", REG_DWORD, {1, 0}},
        {L"Wide", REG_SZ, dataOf(std::wstring(L"caf\u00e9 \U0001F600", 7))},
        {L"Pair", REG_SZ, dataOf(std::wstring(L"\U0001F600", 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = REG_NONE;
        BYTE data[64] = {};
        // Set anew in each round: the call takes it as the room in the buffer and leaves the
        // number of bytes in it.
        DWORD size = sizeof data;
        ASSERT_EQ(RegQueryValueExW(held.key.get(), c.name, nullptr, &type, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<BYTE>(data, data + size), c.data);
    }
    std::wstring text;
    // The raw query above gives %TF% as stored; this lookup replaces it with the variable set at
    // the start.
    EXPECT_EQ(held.lookup(L"Expandable", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"expanded\\x");
    EXPECT_EQ(faultOf([&] { held.lookup(L"ShortDword", number); }), L"RegQueryValueEx invalid size of 'ShortDword'");
    SetEnvironmentVariableW(L"TF", nullptr);
}

TEST(RegistryFileTest, WrittenFileIsTextAPersonCanRead)
{
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MixedCase", KEY_ALL_ACCESS, false);
    // Reaches the same key under other case. The file must keep the spelling under which the key
    // was first created, MixedCase.
    registry held(HKEY_LOCAL_MACHINE, L"software\\MIXEDCASE\\Sub", KEY_ALL_ACCESS, false);
    held.set(L"Text", L"a \"quoted\" C:\\path");
    held.set(L"Number", DWORD{42});
    storeText(held.key.get(), L"Expandable", REG_EXPAND_SZ, L"%A%");
    // A hundred bytes are enough to make the writer wrap the line, which the search for a comma, a
    // backslash and an indented new line confirms.
    std::vector<BYTE> longData(100);
    for (size_t i = 0; i < longData.size(); ++i)
        longData[i] = static_cast<BYTE>(i);
    storeRaw(held.key.get(), L"Long", REG_BINARY, longData.data(), longData.size());

    const std::string file = readFile();
    // A search backwards from position 0 can match only at the very start, so the header has to be
    // the first line.
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << file;
    // The leading line feed in the patterns ties them to the start of a line. The quotes and
    // backslashes of the text must come out escaped.
    for (const char* line :
         {"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\MixedCase\\Sub]\n", "\n\"Text\"=\"a \\\"quoted\\\" C:\\\\path\"\n",
          "\n\"Number\"=dword:0000002a\n", "\n\"Expandable\"=hex(2):25,00,41,00,25,00,00,00\n",
          "\n\"Long\"=hex:00,01,02,", ",\\\n  "})
        EXPECT_NE(file.find(line), std::string::npos) << line << "\nin\n" << file;

    // The wrapped data reads back whole in a process that has not cached it.
    writeFile(file);
    BYTE data[128] = {};
    DWORD size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(held.key.get(), L"Long", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(data, data + size), longData);
}

TEST(RegistryFileTest, EditsOfAPersonAreSeenByARunningProcess)
{
    registry held(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Edited", KEY_ALL_ACCESS, false);
    held.set(L"Value", L"before");
    std::wstring text;
    // Makes the process read the value once, so that the next lookup shows whether it notices the
    // edit.
    ASSERT_EQ(held.lookup(L"Value", text), ERROR_SUCCESS);

    std::string file = readFile();
    // Replaces the six letters of "before" with a longer text, so the file grows as well.
    file.replace(file.find("before"), 6, "after the edit");
    writeFile(file);
    EXPECT_EQ(held.lookup(L"Value", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"after the edit");
}

TEST(RegistryFileTest, FileWithAnUnreadableLineIsNotOverwritten)
{
    const std::string file =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damaged]\n"
        "\"Good\"=dword:00000001\n"
        "\"Bad\"=dword:not a number\n";
    // Opened while the file is still good, so that the errors below come from reading and writing
    // and not from opening the key.
    registry held(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Damaged", KEY_ALL_ACCESS, false);
    writeFile(file);
    // A damaged file is not read either: the good line above the bad one gives no answer.
    EXPECT_EQ(held.getDword(L"Good", 0), 0u);
    // The write has to fail as well: storing the new value would mean writing the file out without
    // the line that could not be read.
    if (const auto e = testsupport::thrown<vosexception>([&] { held.set(L"New", DWORD{2}); })) {
        EXPECT_EQ(e->code, static_cast<DWORD>(ERROR_REGISTRY_CORRUPT));
    }
    // Compared byte for byte, so the unreadable line is still there for a person to mend.
    EXPECT_EQ(readFile(), file);
}
#endif

}  // namespace
