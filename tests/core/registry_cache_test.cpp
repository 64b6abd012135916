// A process may answer registry lookups from what it read before, but only while nobody changed
// the registry since: a write by another process, a file replaced by an editor or edited in place
// shows on the very next lookup.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/unique_resource.h"
#include "support/child_process.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#endif

namespace {

const wchar_t kValue[] = L"Cached";

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::wstring cacheKeyPath() { return L"SOFTWARE\\TorvelRegistryCache"; }

LONG store(const std::wstring& text)
{
    UniqueKey key;
    const LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, cacheKeyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    key.put(), nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    return RegSetValueExW(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The value as a fresh lookup through an open key gives it, or the error.
std::wstring lookup(HKEY key)
{
    wchar_t text[64] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    const LONG rc = RegQueryValueExW(key, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    return rc == ERROR_SUCCESS ? std::wstring(text) : L"error " + std::to_wstring(rc);
}

class OpenCacheKey {
public:
    OpenCacheKey()
    {
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, cacheKeyPath().c_str(), 0, KEY_READ, key_.put()), ERROR_SUCCESS);
    }
    HKEY get() const { return key_.get(); }

private:
    UniqueKey key_;
};

}  // namespace

// Values of the same length, so that the file keeps its size whatever was written last.
TEST(RegistryCacheTest, WritesOfAnotherProcessShowOnTheNextLookup)
{
    ASSERT_EQ(store(L"parent-0"), ERROR_SUCCESS);
    OpenCacheKey key;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(lookup(key.get()), round == 0 ? L"parent-0" : L"child--" + std::to_wstring(round - 1));
        ASSERT_EQ(testsupport::runChildTest("RegistryCacheChild.StoresOneValue",
                                            {{"TORVEL_REGISTRY_CACHE_ROUND", std::to_string(round)}}),
                  0);
        EXPECT_EQ(lookup(key.get()), L"child--" + std::to_wstring(round)) << "round " << round;
    }
#ifdef _WIN32
    // Under Wine the prefix outlives the test; on Linux the machine root is the test's own.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, cacheKeyPath().c_str(), 0, 0);
#endif
}

TEST(RegistryCacheChild, StoresOneValue)
{
    if (!testsupport::isChildTest("RegistryCacheChild.StoresOneValue"))
        return;  // only the parent test runs this
    const char* round = std::getenv("TORVEL_REGISTRY_CACHE_ROUND");
    ASSERT_NE(round, nullptr);
    EXPECT_EQ(store(L"child--" + wide(round)), ERROR_SUCCESS);
}

#ifndef _WIN32
// The substitute's own file, changed behind the process's back as a person or a tool would.
namespace {

std::string rootPath() { return std::getenv("WINAPI_ROOT"); }
std::string registryFile() { return rootPath() + "/registry.reg"; }

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in\n" << text;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// How each change reaches the file.
enum class Edit { SavedBesideAndRenamed, RewrittenInPlace, RegistryRemovedAndWrittenAnew };

}  // namespace

TEST(RegistryCacheFileTest, ChangesBehindTheProcessShowOnTheNextLookup)
{
    ASSERT_EQ(store(L"before-0"), ERROR_SUCCESS);
    OpenCacheKey key;
    ASSERT_EQ(lookup(key.get()), L"before-0");

    const struct {
        Edit edit;
        const char* text;  // what the edit stores; a longer text changes the file's size
    } cases[] = {
        {Edit::SavedBesideAndRenamed, "editor-1"},
        {Edit::RewrittenInPlace, "in-place-and-longer"},
        {Edit::SavedBesideAndRenamed, "editor-2 and longer"},
        {Edit::RegistryRemovedAndWrittenAnew, "child--x"},
        {Edit::RewrittenInPlace, "in-place-2"},
    };
    std::string current = "before-0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text =
            replaced(readAll(registryFile()), "\"" + current + "\"", std::string("\"") + c.text + "\"");
        switch (c.edit) {
        case Edit::SavedBesideAndRenamed: {
            const std::string saved = registryFile() + "~";
            writeAll(saved, text);
            ASSERT_EQ(std::rename(saved.c_str(), registryFile().c_str()), 0);
            break;
        }
        case Edit::RewrittenInPlace: {
            const ino_t before = inodeOf(registryFile());
            writeAll(registryFile(), text);
            EXPECT_EQ(inodeOf(registryFile()), before);
            break;
        }
        case Edit::RegistryRemovedAndWrittenAnew:
            // The lock file and its count of writes go too, as when a machine root is restored.
            ASSERT_EQ(unlink(registryFile().c_str()), 0);
            ASSERT_EQ(unlink((registryFile() + ".lock").c_str()), 0);
            EXPECT_EQ(lookup(key.get()), L"error " + std::to_wstring(ERROR_KEY_DELETED));
            // Another process starts the registry afresh, with a new lock file.
            ASSERT_EQ(
                testsupport::runChildTest("RegistryCacheChild.StoresOneValue", {{"TORVEL_REGISTRY_CACHE_ROUND", "x"}}),
                0);
            break;
        }
        EXPECT_EQ(lookup(key.get()), wide(c.text));
        current = c.text;
    }
}

// A person's damaging edit is seen at once, and so is the mended file; the process never wrote
// over the damage in between.
TEST(RegistryCacheFileTest, DamageAndItsRepairShowOnTheNextLookup)
{
    ASSERT_EQ(store(L"intact"), ERROR_SUCCESS);
    OpenCacheKey key;
    ASSERT_EQ(lookup(key.get()), L"intact");
    const std::string good = readAll(registryFile());

    const std::string damaged = good + "this line is neither a section nor a value\n";
    writeAll(registryFile(), damaged);
    EXPECT_EQ(lookup(key.get()), L"error " + std::to_wstring(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(store(L"over it"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(lookup(key.get()), L"error " + std::to_wstring(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(readAll(registryFile()), damaged);

    writeAll(registryFile(), replaced(good, "\"intact\"", "\"mended\""));
    EXPECT_EQ(lookup(key.get()), L"mended");
}
#endif
