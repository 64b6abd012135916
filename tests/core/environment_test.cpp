/*
 * Checks VEnvironmentVariables, a map of names to values that ignores case, filled either from a
 * given block by parse or from the running process by load. Hand-made blocks cover the splitting
 * rules, and a variable set in the real environment covers the process route.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "core/environment.h"
#include "core/exception.h"
#include "core/strings.h"
#include "support/checks.h"

namespace {

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

// Builds the layout Windows uses: each entry ends in a zero and one more zero ends the block. An
// empty list gives just the closing zero, which parses to no entries.
std::wstring blockOf(const std::vector<std::wstring>& entries)
{
    std::wstring block;
    for (const auto& entry : entries)
        block += entry + L'\0';
    return block + L'\0';
}

TEST(EnvironmentTest, ParseSplitsEachEntryAtItsFirstEquals)
{
    // Only the first equals sign splits, so later ones stay in the value, and an entry without one
    // gets an empty value. A repeated name keeps its first spelling and takes the last value.
    // Entries that start with an equals sign have an empty name, so the second drive entry
    // replaces the first.
    const struct {
        std::vector<std::wstring> block;
        Entries expected;
    } cases[] = {
        {{}, {}},
        {{L"A=b=c"}, {{L"A", L"b=c"}}},
        {{L"NoEquals"}, {{L"NoEquals", L""}}},
        {{L"Path=x", L"PATH=y"}, {{L"Path", L"y"}}},
        {{L"=C:=C:\\a", L"=D:=D:\\b"}, {{L"", L"D:=D:\\b"}}},
    };
    for (const auto& c : cases) {
        const std::wstring block = blockOf(c.block);
        VEnvironmentVariables environment;
        environment.parse(block.c_str());
        EXPECT_EQ(Entries(environment.begin(), environment.end()), c.expected);
    }
}

TEST(EnvironmentTest, NamesMatchWithoutRegardToCase)
{
    const std::wstring block = blockOf({L"Path=C:\\bin", L"windir=C:\\Windows"});
    VEnvironmentVariables environment;
    environment.parse(block.c_str());
    EXPECT_TRUE(environment.exist(L"path"));
    EXPECT_TRUE(environment.exist(L"WINDIR"));
    // Path is only the beginning of this name, so a match has to cover the whole name.
    EXPECT_FALSE(environment.exist(L"PATHEXT"));
    EXPECT_EQ(environment[L"PATH"], L"C:\\bin");
}

TEST(EnvironmentTest, NullBlockIsRefused)
{
    VEnvironmentVariables environment;
    const auto e = testsupport::thrown<vexception>([&] { environment.parse(nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, L"Parameter is null");
    EXPECT_EQ(e->trace.front().function, "VEnvironmentVariables::load");
}

// Names that differ only in case are one variable, in the process and in the snapshot.
TEST(EnvironmentTest, LoadTakesTheProcessEnvironment)
{
    ASSERT_TRUE(SetEnvironmentVariableW(L"Torvel_Env_Test", L"first=1"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"TORVEL_ENV_TEST", L"second=2"));

    LPWCH block = GetEnvironmentStringsW();
    ASSERT_NE(block, nullptr);
    int entries = 0;
    // Each step skips one string and its zero; an empty string marks the end. The equals sign in
    // the prefix keeps longer names out of the count.
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
        if (RunTime::toUpper(std::wstring(entry)).rfind(L"TORVEL_ENV_TEST=", 0) == 0)
            ++entries;
    FreeEnvironmentStringsW(block);
    EXPECT_EQ(entries, 1);

    VEnvironmentVariables environment;
    // An entry already present under another spelling shows that load replaces the value but keeps
    // the existing key.
    environment[L"torvel_env_test"] = L"old";
    environment.load();
    auto found = environment.find(L"Torvel_Env_Test");
    ASSERT_NE(found, environment.end());
    EXPECT_EQ(found->first, L"torvel_env_test");
    EXPECT_EQ(found->second, L"second=2");

    ASSERT_TRUE(SetEnvironmentVariableW(L"torvel_env_test", nullptr));
    // A new object is needed, so that an entry from the earlier load cannot answer for the deleted
    // variable.
    VEnvironmentVariables after;
    after.load();
    EXPECT_FALSE(after.exist(L"TORVEL_ENV_TEST"));
}

}  // namespace
