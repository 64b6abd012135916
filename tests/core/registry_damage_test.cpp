// Hostile names and Windows' limits: what an attacker or a clumsy administrator can do to the
// registry must never change its structure or pass silently. Damaged files: linux/.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "registry_fixture.h"
#include "support/machine_root.h"
#include "support/checks.h"

namespace {

using registrytest::setText;
using registrytest::textOf;
using testsupport::underWine;

// Windows stores any name; the substitute's text file cannot carry control characters.
constexpr bool kFileRefusesControlCharacters =
#ifdef _WIN32
    false;
#else
    true;
#endif

// A test key under HKLM\SOFTWARE, removed with everything below it.
class TestKey {
public:
    // The checks here are EXPECT because gtest's fatal ASSERT contains a return with a value,
    // which a constructor does not allow.
    explicit TestKey(const std::wstring& name) : path_(L"SOFTWARE\\" + name + L"-" + RunTime::uniqueName(true))
    {
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                                  nullptr),
                  ERROR_SUCCESS);
    }
    ~TestKey()
    {
#ifdef _WIN32
        // RegDeleteKeyExW refuses a key that still has subkeys, so the tree goes first. The handle
        // is then closed, since a deleted key lingers until its last handle is gone.
        RegDeleteTreeW(key_.get(), nullptr);
        key_.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, 0);
#endif
    }
    // A copy would delete the same key a second time.
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    HKEY get() const { return key_.get(); }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
    UniqueKey key_;
};

bool hasControlCharacter(const std::wstring& name)
{
    // Line feed (10), carriage return (13) and tab (9) count; a quote (0x22) does not. The cast
    // matters where wchar_t is signed, as a negative value would otherwise pass for a control
    // character.
    for (wchar_t c : name)
        if (static_cast<unsigned>(c) < 0x20)
            return true;
    return false;
}

TEST(RegistryNames, HostileNamesNeverChangeTheStructure)
{
    TestKey victim(L"TorvelVictim");
    TestKey attacked(L"TorvelAttacked");
    // If a name went into a text file unescaped, this would close the current line, open the
    // section of the victim key and add a value to it. The lookup of "Injected" at the end would
    // then find "yes" instead of error 2, file not found.
    const std::wstring injection = L"\n[HKEY_LOCAL_MACHINE\\" + victim.path() + L"]\n\"Injected\"=\"yes\"\n";
    // Of these, only the name with the quote and the backslash has no control character, so it is
    // the one that must be stored on both platforms.
    const std::wstring valueNames[] = {
        L"line\nfeed", L"quote\" and back\\slash", L"x\"=\"y\"" + injection, L"carriage\rreturn", L"]" + injection,
    };
    for (const std::wstring& name : valueNames) {
        SCOPED_TRACE(testing::PrintToString(name));
        const LONG rc = setText(attacked.get(), name, L"data");
        if (kFileRefusesControlCharacters && hasControlCharacter(name)) {
            EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
        } else {
            ASSERT_EQ(rc, ERROR_SUCCESS);
            EXPECT_EQ(textOf(attacked.get(), name), L"data");
        }
    }

    // The backslashes inside the injection separate key levels, so where the first name is
    // accepted it becomes a chain of keys below the attacked one, and the cleanup removes it with
    // the rest.
    const std::wstring keyNames[] = {L"k]" + injection, L"k]", L"tab\tkey", L"quote\"key"};
    for (const std::wstring& name : keyNames) {
        SCOPED_TRACE(testing::PrintToString(name));
        UniqueKey sub;
        const LONG rc =
            RegCreateKeyExW(attacked.get(), name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.put(), nullptr);
        if (kFileRefusesControlCharacters && hasControlCharacter(name)) {
            EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
            continue;
        }
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(setText(sub.get(), L"Inside", L"kept"), ERROR_SUCCESS);
        EXPECT_EQ(textOf(sub.get(), L"Inside"), L"kept");
    }

    // Nothing reached the other key, and the registry still takes and gives values.
    EXPECT_EQ(textOf(victim.get(), L"Injected"), L"error 2");
    EXPECT_EQ(setText(victim.get(), L"Later", L"still written"), ERROR_SUCCESS);
    EXPECT_EQ(textOf(victim.get(), L"Later"), L"still written");
}

// The limit is 16383 characters: that length is stored and found again, and one more is refused.
TEST(RegistryNames, ValueNamesKeepWindowsLimit)
{
    TestKey top(L"TorvelLimits");
    EXPECT_EQ(setText(top.get(), std::wstring(16383, L'v'), L"x"), ERROR_SUCCESS);
    EXPECT_EQ(textOf(top.get(), std::wstring(16383, L'v')), L"x");
    EXPECT_EQ(setText(top.get(), std::wstring(16384, L'v'), L"x"), ERROR_INVALID_PARAMETER);
}

TEST(RegistryNames, KeysKeepWindowsLimitsOfNameAndDepth)
{
    TestKey top(L"TorvelLimits");
    // The new key's handle closes when the lambda returns, so only the result code is left to
    // compare.
    auto create = [](HKEY parent, const std::wstring& subKey) {
        UniqueKey key;
        return RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    };
    EXPECT_EQ(create(top.get(), std::wstring(255, L'k')), ERROR_SUCCESS);
    EXPECT_EQ(create(top.get(), std::wstring(257, L'k')), ERROR_INVALID_PARAMETER);
    // Levels counted below the root: SOFTWARE and the test key are two of them.
    std::wstring path = top.path();
    // The loop runs 510 times, for levels 2 to 511, and with the two levels already in the path
    // this makes 512.
    for (size_t level = 2; level < 512; ++level)
        path += L"\\d";
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);

    // The skip leaves the test, so what holds under Wine as well is checked above, and the exact
    // edges, a name of 256 characters and a 513th level, come after it.
    if (underWine())
        GTEST_SKIP() << "Wine takes a key name of 256 characters (it refuses 257) and limits no depth of keys";
    EXPECT_EQ(create(top.get(), std::wstring(256, L'k')), ERROR_INVALID_PARAMETER);
    EXPECT_NE(create(HKEY_LOCAL_MACHINE, path + L"\\d"), ERROR_SUCCESS);
}

}  // namespace
