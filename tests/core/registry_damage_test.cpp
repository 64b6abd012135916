// Hostile names, Windows' limits and damaged registry files: what an attacker or a clumsy
// administrator can do to the registry must never change its structure or pass silently.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "support/machine_root.h"
#include "support/checks.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace {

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
    explicit TestKey(const std::wstring& name) : path_(L"SOFTWARE\\" + name + L"-" + RunTime::uniqueName(true))
    {
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key_.put(), nullptr),
                  ERROR_SUCCESS);
    }
    ~TestKey()
    {
#ifdef _WIN32
        RegDeleteTreeW(key_.get(), nullptr);
        key_.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, 0);
#endif
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    HKEY get() const { return key_.get(); }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
    UniqueKey key_;
};

LONG setText(HKEY key, const std::wstring& name, const std::wstring& text)
{
    return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The text of a value, or the error that reading it gave.
std::wstring textOf(HKEY key, const std::wstring& name)
{
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    const LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"error " + std::to_wstring(rc);
}

bool hasControlCharacter(const std::wstring& name)
{
    for (wchar_t c : name)
        if (static_cast<unsigned>(c) < 0x20)
            return true;
    return false;
}

TEST(RegistryNames, HostileNamesNeverChangeTheStructure)
{
    TestKey victim(L"TorvelVictim");
    TestKey attacked(L"TorvelAttacked");
    const std::wstring injection = L"\n[HKEY_LOCAL_MACHINE\\" + victim.path() + L"]\n\"Injected\"=\"yes\"\n";
    const std::wstring valueNames[] = {
        L"line\nfeed",
        L"quote\" and back\\slash",
        L"x\"=\"y\"" + injection,
        L"carriage\rreturn",
        L"]" + injection,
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

    const std::wstring keyNames[] = {L"k]" + injection, L"k]", L"tab\tkey", L"quote\"key"};
    for (const std::wstring& name : keyNames) {
        SCOPED_TRACE(testing::PrintToString(name));
        UniqueKey sub;
        const LONG rc = RegCreateKeyExW(attacked.get(), name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                        sub.put(), nullptr);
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
    auto create = [](HKEY parent, const std::wstring& subKey) {
        UniqueKey key;
        return RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    };
    EXPECT_EQ(create(top.get(), std::wstring(255, L'k')), ERROR_SUCCESS);
    // Levels counted below the root: SOFTWARE and the test key are two of them.
    std::wstring path = top.path();
    for (size_t level = 2; level < 512; ++level)
        path += L"\\d";
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);

    if (underWine())
        GTEST_SKIP() << "Wine limits neither the length of a key name nor the depth of keys";
    EXPECT_EQ(create(top.get(), std::wstring(256, L'k')), ERROR_INVALID_PARAMETER);
    EXPECT_NE(create(HKEY_LOCAL_MACHINE, path + L"\\d"), ERROR_SUCCESS);
}

#ifndef _WIN32
// The substitute's own file: damaged by hand or by a tool, never read as if it were whole.

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class RegistryFileDamage : public testing::Test {
protected:
    testsupport::MachineRoot root;
    const std::string file = root.path() + "/registry.reg";
};

std::string section(size_t depth)
{
    std::string path = "HKEY_LOCAL_MACHINE";
    for (size_t i = 0; i < depth; ++i)
        path += "\\d";
    return "[" + path + "]\n";
}

TEST_F(RegistryFileDamage, DamagedFileFailsEveryCallAndIsKept)
{
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    const std::string good = header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\"Name\"=\"value\"\n";
    struct Case {
        const char* what;
        std::string text;
        int line;
    };
    const Case cases[] = {
        {"invalid UTF-8", good + "\"Latin1\"=\"caf\xE9\"\n", 5},
        {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\"Name\"=\"value\"\n", 1},
        {"empty file", "", 1},
        {"garbage line", good + "\"Next\"=dword:1\nrm -rf /\n", 6},
        {"unreadable value", good + "\"Bad\"=dword:not a number\n", 5},
        {"value outside a key", header + "\"Name\"=\"value\"\n", 3},
        {"key outside a root", header + "[HKEY_NOWHERE\\Key]\n", 3},
        {"key name too long", header + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 3},
        {"key too deep", header + section(513), 3},
        {"value name too long", good + "\"" + std::string(16384, 'v') + "\"=dword:1\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file, c.text);
        testing::internal::CaptureStderr();
        UniqueKey key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", 0, KEY_READ, key.put()), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(textOf(HKEY_LOCAL_MACHINE, L"Name"), L"error 1015");
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, L"New", L"lost"), ERROR_REGISTRY_CORRUPT);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(file + " is damaged at line " + std::to_string(c.line) + ":"), std::string::npos)
            << message;
        EXPECT_EQ(readBytes(file), c.text);

        // Once mended, the file is read again.
        writeBytes(file, good);
        EXPECT_EQ(textOf(HKEY_LOCAL_MACHINE, L"Name"), L"error 2");
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", 0, KEY_READ, key.put()), ERROR_SUCCESS);
        EXPECT_EQ(textOf(key.get(), L"Name"), L"value");
    }
}

TEST_F(RegistryFileDamage, DeepestAndLongestKeysReadBack)
{
    const std::wstring longName(255, L'k');
    std::wstring path = L"SOFTWARE\\" + longName;
    for (size_t level = 2; level < 512; ++level)
        path += L"\\d";
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setText(key.get(), std::wstring(16383, L'v'), L"deep"), ERROR_SUCCESS);
    key.reset();

    // A person's copy of the file is read as a new file, without this process's cache.
    const std::string text = readBytes(file);
    writeBytes(file, text + "\n");
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_EQ(textOf(key.get(), std::wstring(16383, L'v')), L"deep");
}

TEST_F(RegistryFileDamage, WriterNeverFollowsALinkAtTheTemporaryName)
{
    const std::string victim = root.path() + "/victim";
    writeBytes(victim, "not the registry\n");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);

    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, L"Written", L"safely"), ERROR_SUCCESS);
    EXPECT_EQ(readBytes(victim), "not the registry\n");

    // Nor one planted at the lock file, where writers count their writes: that write fails.
    const std::string lock = file + ".lock";
    ASSERT_EQ(rename(lock.c_str(), (lock + ".saved").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
    EXPECT_NE(setText(HKEY_LOCAL_MACHINE, L"Other", L"lost"), ERROR_SUCCESS);
    EXPECT_EQ(readBytes(victim), "not the registry\n");
    ASSERT_EQ(rename((lock + ".saved").c_str(), lock.c_str()), 0);

    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(readBytes(file).find("\"Written\"=\"safely\""), std::string::npos);

    // No temporary file stays behind beside the registry but the planted link.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"registry.reg.tmp"});
}
#endif

}  // namespace
