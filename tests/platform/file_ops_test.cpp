/*
 * Checks path building, existence queries, line reading, locking, creation and directory listing
 * of the file operations. The path cases compare text; the others work on files made in a
 * temporary folder that the fixture holds for one test. Much of it fixes where an answer ends and
 * an exception begins: an absent entry or folder is an ordinary answer, while an unusable path or
 * a file held by another handle throws.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <list>
#include <set>
#include <string>

#include "core/win32_error.h"
#include "platform/file_ops.h"
#include "support/machine_root.h"

namespace {

using RunTime::AutoHandle;
using RunTime::File;
using testsupport::TempDir;

class FileOpsTest : public ::testing::Test {
protected:
    std::wstring path(const std::wstring& name) const { return dir_.winPath() + L"\\" + name; }

    void writeBytes(const std::wstring& name, const std::string& bytes)
    {
        AutoHandle file;
        File::openForWrite(file, path(name));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }

    TempDir dir_;
};

TEST(FileOpsPaths, AbsolutePathTable)
{
    struct Case {
        const wchar_t* base;
        const wchar_t* path;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"", L"conout$", L"conout$"},
        {L"", L"CONIN$", L"CONIN$"},
        {L"C:\\dir", L"CONOUT$", L"\\\\?\\C:\\dir\\CONOUT$"},
        {L"C:\\dir", L"", L"\\\\?\\C:\\dir"},
        {L"", L"C:", L"\\\\?\\C:\\"},
        {L"", L"C:\\", L"\\\\?\\C:\\"},
        {L"", L"\\\\server\\share\\", L"\\\\server\\share"},
        {L"", L"\\\\?\\C:", L"\\\\?\\C:\\"},
        {L"", L"C:/a//b/./c/../d/", L"\\\\?\\C:\\a\\b\\d"},
        {L"D:\\base", L"x\\y", L"\\\\?\\D:\\base\\x\\y"},
        {L"D://base\\\\sub", L"..\\z", L"\\\\?\\D:\\base\\z"},
        {L"D:\\base", L"C:\\other\\.", L"\\\\?\\C:\\other"},
        {L"\\\\server\\share", L"f.txt", L"\\\\server\\share\\f.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base '" << std::string(c.base, c.base + wcslen(c.base)) << "' path '"
                                        << std::string(c.path, c.path + wcslen(c.path)) << "'");
        EXPECT_EQ(File::absolutePath(c.base, c.path), c.expected);
    }
}

TEST(FileOpsPaths, RelativePathWithoutBaseUsesTheCurrentDirectory)
{
    EXPECT_EQ(File::absolutePath(L"", L"x\\y"), L"\\\\?\\" + RunTime::currentDirectory() + L"\\x\\y");
}

TEST(FileOpsPaths, BadPathsThrow)
{
    try {
        File::absolutePath(L"", L"");
        FAIL() << "no throw";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_NE(e.message.find(L"Empty input path"), std::wstring::npos);
        EXPECT_EQ(e.trace.front().line, 1051);
    }
    // From D:\x the first .. reaches the root of the drive and the second would leave it; climbing
    // further must fail in the same way.
    for (const wchar_t* climb : {L"..\\..\\y", L"..\\..\\..\\..\\y"}) {
        try {
            File::absolutePath(L"D:\\x", climb);
            FAIL() << "no throw";
        } catch (const vosexception&) {
            FAIL() << "a climb above the root is no Win32 error";
        } catch (const vexception& e) {
            EXPECT_EQ(e.message, L"Invalid input path (D:\\x) + (" + std::wstring(climb) + L")");
        }
    }
}

TEST(FileOpsPaths, TrimmingAndBackslashes)
{
    EXPECT_EQ(File::trimmedLength(L""), 0u);
    EXPECT_EQ(File::trimmedLength(L"\\"), 1u);
    EXPECT_EQ(File::trimmedLength(L"C:\\a\\.\\\\"), 4u);
    EXPECT_EQ(File::trimmedLength(L"a."), 2u);
    EXPECT_EQ(File::withTrailingBackslash(L""), L"\\");
    EXPECT_EQ(File::withTrailingBackslash(L"C:\\a\\"), L"C:\\a\\");
    EXPECT_EQ(File::displayPath(L"\\\\?\\C:\\a"), L"C:\\a");
}

TEST_F(FileOpsTest, AbsentEntriesAreNoError)
{
    writeBytes(L"present.txt", "x");
    EXPECT_TRUE(File::exists(path(L"present.txt")));
    EXPECT_FALSE(File::isDirectory(path(L"present.txt")));
    EXPECT_TRUE(File::isDirectory(dir_.winPath()));
    // Windows reports these with different errors, for a missing file, a missing folder and a
    // malformed name; all of them must read as absent.
    for (const wchar_t* name : {L"missing.txt", L"missing\\deeper.txt", L"present.txt\\below", L"bad*name?"}) {
        SCOPED_TRACE(testing::Message() << std::string(name, name + wcslen(name)));
        EXPECT_EQ(File::attributesIfExist(dir_.winPath(), name), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(File::exists(dir_.winPath(), name));
    }
}

TEST_F(FileOpsTest, ReadLineReturnsSuccessiveLines)
{
    const std::string longLine(5000, 'z');
    writeBytes(L"lines.txt", "ab\r\n" + longLine + "\n\ncd");
    AutoHandle file;
    File::openForRead(file, path(L"lines.txt"));
    // The flag tells whether a line break ended the text. The last piece, cd, has none and comes
    // back with false, and so does the empty text at the end, so a caller must look at the text
    // before it drops a false result.
    const std::pair<bool, std::string> expected[] = {
        {true, "ab"}, {true, longLine}, {true, ""}, {false, "cd"}, {false, ""}};
    for (const auto& [found, text] : expected) {
        std::string line;
        EXPECT_EQ(File::readLine(file, line), found);
        EXPECT_EQ(line, text);
    }
    // The lock of every call is gone: another handle can lock the whole file at once.
    AutoHandle other;
    File::openForRead(other, path(L"lines.txt"));
    OVERLAPPED at{};
    // With LOCKFILE_FAIL_IMMEDIATELY a lock left behind shows as a failure; without it the call
    // would wait for a handle of this same thread.
    EXPECT_TRUE(
        LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &at));
    EXPECT_TRUE(UnlockFileEx(other.get(), 0, 0xFFFFFFFF, 0xFFFFFFFF, &at));
}

TEST_F(FileOpsTest, LocksOfOneHandleBindTheOthers)
{
    writeBytes(L"locked.txt", "data");
    AutoHandle first, second;
    File::openForRead(first, path(L"locked.txt"));
    File::openForRead(second, path(L"locked.txt"));
    OVERLAPPED at{};
    ASSERT_TRUE(LockFileEx(first.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &at));
    // A lock belongs to the handle that took it, not to the process, so the second handle is
    // refused here and cannot undo the first one's lock either.
    EXPECT_FALSE(LockFileEx(second.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_FALSE(UnlockFileEx(second.get(), 0, 0xFFFFFFFF, 0xFFFFFFFF, &at));
    EXPECT_TRUE(UnlockFileEx(first.get(), 0, 0xFFFFFFFF, 0xFFFFFFFF, &at));
    EXPECT_TRUE(LockFileEx(second.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
}

TEST_F(FileOpsTest, CreateOnAFileHeldWithoutSharingIsASharingViolation)
{
    writeBytes(L"held.txt", "x");
    AutoHandle holder;
    // Share mode 0 refuses further opens for reading, writing or deletion until the holder's
    // handle is closed.
    File::create(holder, path(L"held.txt"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    AutoHandle second;
    try {
        File::openForRead(second, path(L"held.txt"));
        FAIL() << "no throw";
    } catch (const VSharingViolationException& e) {
        EXPECT_NE(e.message.find(L"Unable to create file '" + path(L"held.txt") + L"'"), std::wstring::npos)
            << std::string(e.message.begin(), e.message.end());
        EXPECT_FALSE(second);
    }
}

TEST_F(FileOpsTest, TemporaryNamesAreFreshAndBounded)
{
    // A backslash kept from the tag would start a new folder level, so the name must carry none:
    // it begins with {tag- instead. The call only makes up a name and creates no entry under it.
    const std::wstring name = File::genTempName(dir_.winPath(), L"sub", L"tag\\", 0);
    const std::wstring prefix = L"\\\\?\\" + dir_.winPath() + L"\\sub\\{tag-";
    EXPECT_EQ(name.rfind(prefix, 0), 0u);
    EXPECT_EQ(name.back(), L'}');
    EXPECT_FALSE(File::exists(name));
    EXPECT_NE(File::genTempName(dir_.winPath(), L"", L"", 3), File::genTempName(dir_.winPath(), L"", L"", 3));
    EXPECT_THROW(File::genTempName(dir_.winPath(), L"", L"", -1), vexception);
}

TEST_F(FileOpsTest, ListDirectoryByMode)
{
    CreateDirectoryW(path(L"child").c_str(), nullptr);
    writeBytes(L"a.txt", "12345");
    auto names = [&](int mode, bool pattern, const std::wstring& what) {
        std::list<RunTime::DirectoryEntry> list;
        RunTime::listDirectory(what, list, mode, pattern);
        std::multiset<std::wstring> result;
        for (const auto& entry : list)
            result.insert(entry.name);
        return result;
    };
    // Mode 0 gives folders, with . and .. among them, mode 1 gives files, and an unknown mode such
    // as 7 gives nothing. The pattern flag says that the text is a wildcard path and not a folder.
    EXPECT_EQ(names(0, false, dir_.winPath()), (std::multiset<std::wstring>{L".", L"..", L"child"}));
    EXPECT_EQ(names(1, false, dir_.winPath()), (std::multiset<std::wstring>{L"a.txt"}));
    EXPECT_EQ(names(2, true, path(L"*.txt")), (std::multiset<std::wstring>{L"a.txt"}));
    EXPECT_TRUE(names(2, false, path(L"missing")).empty());
    EXPECT_TRUE(names(2, true, path(L"*.none")).empty());
    EXPECT_TRUE(names(7, false, dir_.winPath()).empty());

    std::list<RunTime::DirectoryEntry> files;
    RunTime::listDirectory(dir_.winPath(), files, 1, false);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().size, 5u);
    EXPECT_LE(std::abs(static_cast<long long>(files.front().lastWriteTime - time(nullptr))), 120);
}

}  // namespace
