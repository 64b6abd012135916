// The substitute's registry file, damaged by hand or by a tool: never read as if it were whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../registry_fixture.h"
#include "core/unique_resource.h"
#include "support/machine_root.h"

namespace {

using registrytest::setText;
using registrytest::textOf;

// Copies the raw bytes without newline translation. An empty file and one that cannot be opened
// both give an empty string.
std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content. The stream closes at the end of the function, so the bytes are
// written out before the next registry call.
void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class RegistryFileDamage : public testing::Test {
protected:
    testsupport::MachineRoot root;
    // Must stay declared after root, because members are initialised in declaration order and this
    // one uses root.path().
    const std::string file = root.path() + "/registry.reg";
};

// The depth counts keys below the root: section(2) gives [HKEY_LOCAL_MACHINE\d\d].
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
    // The three size cases lie one past the limit: 256 for 255 characters in a key name, 513 for
    // 512 levels, and 16384 for 16383 characters in a value name. The next test reads back the
    // largest sizes.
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
        // Capturing starts before the first registry call, as the damage is reported on stderr.
        testing::internal::CaptureStderr();
        UniqueKey key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", 0, KEY_READ, key.put()), ERROR_REGISTRY_CORRUPT);
        // textOf returns a failure as text; 1015 is ERROR_REGISTRY_CORRUPT.
        EXPECT_EQ(textOf(HKEY_LOCAL_MACHINE, L"Name"), L"error 1015");
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, L"New", L"lost"), ERROR_REGISTRY_CORRUPT);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(file + " is damaged at line " + std::to_string(c.line) + ":"), std::string::npos)
            << message;
        // The refused create and set must not have rewritten the file, so it is compared byte for
        // byte.
        EXPECT_EQ(readBytes(file), c.text);

        // Once mended, the file is read again.
        writeBytes(file, good);
        // Error 2 is ERROR_FILE_NOT_FOUND: the file is readable again, but Name belongs to the
        // Kept key and not to the root.
        EXPECT_EQ(textOf(HKEY_LOCAL_MACHINE, L"Name"), L"error 2");
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", 0, KEY_READ, key.put()), ERROR_SUCCESS);
        EXPECT_EQ(textOf(key.get(), L"Name"), L"value");
    }
}

TEST_F(RegistryFileDamage, DeepestAndLongestKeysReadBack)
{
    const std::wstring longName(255, L'k');
    std::wstring path = L"SOFTWARE\\" + longName;
    // SOFTWARE and the long name are the first two levels, so the loop adds 510 more to reach 512.
    for (size_t level = 2; level < 512; ++level)
        path += L"\\d";
    UniqueKey key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(setText(key.get(), std::wstring(16383, L'v'), L"deep"), ERROR_SUCCESS);
    key.reset();

    // A person's copy of the file is read as a new file, without this process's cache.
    const std::string text = readBytes(file);
    // The extra newline changes the file's length but none of its keys or values.
    writeBytes(file, text + "\n");
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_EQ(textOf(key.get(), std::wstring(16383, L'v')), L"deep");
}

TEST_F(RegistryFileDamage, WriterNeverFollowsALinkAtTheTemporaryName)
{
    const std::string victim = root.path() + "/victim";
    writeBytes(victim, "not the registry\n");
    // The link occupies the temporary name before the first write, which must still succeed and
    // leave the link's target untouched.
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);

    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, L"Written", L"safely"), ERROR_SUCCESS);
    EXPECT_EQ(readBytes(victim), "not the registry\n");

    // Nor one planted at the lock file, where writers count their writes: that write fails.
    const std::string lock = file + ".lock";
    // The lock file exists only because the write above succeeded, so this step cannot come
    // earlier.
    ASSERT_EQ(rename(lock.c_str(), (lock + ".saved").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
    EXPECT_NE(setText(HKEY_LOCAL_MACHINE, L"Other", L"lost"), ERROR_SUCCESS);
    EXPECT_EQ(readBytes(victim), "not the registry\n");
    // Renaming replaces the link itself and not the file it points to, so the real lock file is
    // back in place.
    ASSERT_EQ(rename((lock + ".saved").c_str(), lock.c_str()), 0);

    struct stat st {};
    // Uses lstat because stat would follow a link and report its target as a regular file.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(readBytes(file).find("\"Written\"=\"safely\""), std::string::npos);

    // No temporary file stays behind beside the registry but the planted link.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            left.push_back(entry.path().filename().string());
    // The match covers .tmp anywhere in a name, so a temporary file under another name would show
    // up here too.
    EXPECT_EQ(left, std::vector<std::string>{"registry.reg.tmp"});
}
}  // namespace
