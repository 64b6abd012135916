/*
 * Checks how VDirectory creates directory trees, answers whether a path exists and reports the
 * current directory, along with the system folder lookups of RunTime. Most of the work happens
 * below a TempDir held by the fixture, and paths are built from its Windows form. Some tests also
 * call the Win32 functions directly, to pin down the return values and error codes that the
 * wrappers have to deal with. The current directory belongs to the whole process, so the test that
 * changes it puts it back.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/directory.h"
#include "core/file.h"
#include "core/strings.h"
#include "core/win32_error.h"
#include "support/checks.h"
#include "support/machine_root.h"

namespace {

using testsupport::TempDir;

// GoogleTest builds a new fixture object for each test, so dir_ lives exactly as long as the test
// that uses it.
class DirectoryTest : public ::testing::Test {
protected:
    std::wstring path(const std::wstring& name) const { return dir_.winPath() + L"\\" + name; }

    bool isDirectory(const std::wstring& name) const
    {
        // Starts as true so that a call which leaves the flag unwritten cannot pass for a
        // directory.
        bool notDirectory = true;
        return VDirectory::exist(path(name), &notDirectory) && !notDirectory;
    }

    TempDir dir_;
};

using testsupport::narrow;

bool endsWithNoCase(const std::wstring& text, const std::wstring& tail)
{
    // The size check must come first: the sizes are unsigned, and a tail longer than the text
    // would wrap the start position.
    return text.size() >= tail.size() && RunTime::striequal(text.substr(text.size() - tail.size()), tail);
}

TEST_F(DirectoryTest, CreatesEveryMissingParent)
{
    VDirectory::createDirectory(path(L"a\\b\\c"));
    EXPECT_TRUE(isDirectory(L"a"));
    EXPECT_TRUE(isDirectory(L"a\\b"));
    EXPECT_TRUE(isDirectory(L"a\\b\\c"));

    // Trailing separators and forward slashes name the same directories.
    VDirectory::createDirectory(path(L"new\\"));
    EXPECT_TRUE(isDirectory(L"new"));
    VDirectory::createDirectory(dir_.winPath() + L"/x/y/");
    EXPECT_TRUE(isDirectory(L"x\\y"));
}

TEST_F(DirectoryTest, ExistingPathIsLeftAsItIs)
{
    VDirectory::createDirectory(path(L"dir"));
    VFile::writeAll(path(L"dir\\file.txt"), "x", true);
    EXPECT_NO_THROW(VDirectory::createDirectory(path(L"dir")));
    EXPECT_NO_THROW(VDirectory::createDirectory(path(L"dir\\")));
    // The file is still there, so the repeated calls did not replace the directory.
    EXPECT_TRUE(fileExist(path(L"dir\\file.txt")));

    // A file in the way counts as done: nothing is created and nothing reported.
    EXPECT_NO_THROW(VDirectory::createDirectory(path(L"dir\\file.txt")));
    bool notDirectory = false;
    EXPECT_TRUE(VDirectory::exist(path(L"dir\\file.txt"), &notDirectory));
    EXPECT_TRUE(notDirectory);
}

TEST_F(DirectoryTest, EmptyNameIsRejected)
{
    // A relative chain runs out of parents in an empty name too, and creates nothing on the way.
    for (const std::wstring& name : {std::wstring(), std::wstring(L"relative-missing-dir\\sub")}) {
        SCOPED_TRACE(narrow(name));
        try {
            VDirectory::createDirectory(name);
            FAIL() << "no failure";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.message, L"Unable to create directory with wrong name");
            EXPECT_EQ(e.trace.back().function, "VDirectory::createDirectory");
        }
    }
    // The name is relative, so a directory left behind would appear in the current directory of
    // the process.
    EXPECT_FALSE(fileExist(L"relative-missing-dir"));
}

TEST_F(DirectoryTest, MissingRootEndsInAnError)
{
    // A drive without a volume: its parent is itself, so the recursion must stop there.
    try {
        VDirectory::createDirectory(L"Q:\\torvel\\sub");
        FAIL() << "created a directory on a missing drive";
    } catch (const vosexception& e) {
        // Any error will do here; what matters is that the call ends and carries a real system
        // code.
        EXPECT_NE(e.code, static_cast<DWORD>(ERROR_SUCCESS));
    }
}

TEST_F(DirectoryTest, CreateCallReportsExistingAndMissingParent)
{
    // These direct calls fix the two codes that creation has to tell apart: already existing, and
    // a parent that is missing.
    ASSERT_TRUE(CreateDirectoryW(path(L"made").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(path(L"made").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(path(L"missing\\below").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    VFile::writeAll(path(L"plain"), "x", true);
    try {
        VDirectory::createDirectory(path(L"plain\\sub"));
        FAIL() << "created a directory below a file";
    } catch (const vosexception& e) {
        // The message names the full path of the child, so the failure is reported for the
        // directory that was asked for and not for the file above it.
        EXPECT_NE(e.message.find(L"CreateDirectory(" + path(L"plain\\sub") + L")"), std::wstring::npos)
            << narrow(e.message);
        EXPECT_EQ(e.trace.back().function, "makeDir");
    }
}

TEST_F(DirectoryTest, ConcurrentCreatorsAllSucceed)
{
    // Several creators of the same tree: whoever loses a race finds the directory made, which is success.
    constexpr int kThreads = 8;
    // Each round uses a new tree, race0 to race19, because a race to create needs directories that
    // do not exist yet.
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round) {
        const std::wstring target = path(L"race" + std::to_wstring(round) + L"\\a\\b\\c\\d");
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // A simple barrier: each thread counts itself in and spins until all eight have
                // arrived, so that the calls below overlap as much as possible.
                --waiting;
                while (waiting.load() > 0) {
                }
                try {
                    VDirectory::createDirectory(target);
                } catch (const vexception&) {
                    // The exception has to be caught inside the thread, since one that leaves a
                    // thread function ends the process. The count is atomic because several
                    // threads may add to it.
                    ++failures;
                }
            });
        }
        // The threads hold references to target and waiting, which are local to the round, so all
        // must finish before it ends.
        for (auto& thread : threads)
            thread.join();
        EXPECT_TRUE(VDirectory::exist(target));
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(DirectoryTest, ExistTellsFilesFromDirectories)
{
    VFile::writeAll(path(L"file.txt"), "x", true);
    struct Case {
        std::wstring name;
        bool exists;
        bool notDirectory;
    };
    // An empty or missing path answers false and still sets notDirectory, so the flag alone does
    // not mean that a file was found.
    const Case cases[] = {
        {std::wstring(), false, true},
        {path(L"file.txt"), true, true},
        {dir_.winPath(), true, false},
        {path(L"missing"), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        // Seeded with the opposite of the expected answer, so the check passes only if exist
        // writes the flag.
        bool notDirectory = !c.notDirectory;
        EXPECT_EQ(VDirectory::exist(c.name, &notDirectory), c.exists);
        EXPECT_EQ(notDirectory, c.notDirectory);
    }
}

TEST_F(DirectoryTest, CurrentFollowsTheProcessDirectory)
{
    const std::wstring before = VDirectory::current();
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    EXPECT_EQ(before, std::wstring(buffer, length));
    // On success the returned length leaves out the terminator; with no buffer the call returns
    // the size needed, which includes it.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), length + 1);

    ASSERT_TRUE(SetCurrentDirectoryW(dir_.winPath().c_str()));
    const std::wstring inside = VDirectory::current();
    // Restored before the result is compared, so a mismatch cannot leave later tests running in
    // the wrong directory.
    ASSERT_TRUE(SetCurrentDirectoryW(before.c_str()));
    EXPECT_TRUE(RunTime::striequal(inside, dir_.winPath())) << narrow(inside);
    EXPECT_EQ(VDirectory::current(), before);
}

TEST_F(DirectoryTest, SystemFoldersExist)
{
    const std::wstring windows = RunTime::windowsDir();
    const std::wstring system = RunTime::systemDir();
    // Only the end is compared, because the drive letter depends on the machine.
    EXPECT_TRUE(endsWithNoCase(windows, L":\\Windows")) << narrow(windows);
    EXPECT_TRUE(RunTime::striequal(system, windows + L"\\system32")) << narrow(system);
    bool notDirectory = true;
    EXPECT_TRUE(VDirectory::exist(system, &notDirectory));
    EXPECT_FALSE(notDirectory);

    // A buffer too small gets the size needed, terminator included.
    wchar_t small[4];
    EXPECT_EQ(GetSystemDirectoryW(small, 4), system.size() + 1);
}

}  // namespace
