/*
 * Exercises file access on a real disk: opening, sharing, seeking, writing, attributes, times and
 * directory searches, through VFile, VFileFinder and the free functions as well as the plain Win32
 * calls. FileTest gives a test its own directory, and FinderTest fills it with a fixed set of
 * names. Contents are read back through a separate handle by readFile, so a file still open must
 * share reading. One test runs a second process that holds a file, and the two take turns by
 * creating marker files. Where a Win32 error code matters it is fetched directly after the call,
 * before anything else can overwrite it.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/directory.h"
#include "core/file.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/links.h"
#include "support/machine_root.h"

namespace {

using testsupport::TempDir;

// For opens that should not themselves deny anything to another handle; a conflict then comes from
// the other side's share mode.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// GoogleTest builds a new fixture object for each test, so dir_ is made anew and names may repeat
// between tests.
class FileTest : public ::testing::Test {
protected:
    // Joins without checking or normalizing, so a name may itself hold separators, as in
    // "missing\\file.txt".
    std::wstring path(const std::wstring& name) const { return dir_.winPath() + L"\\" + name; }

    TempDir dir_;
};

// Sharing writing is what lets this open succeed while a test still holds the file open for
// writing. A failed open marks the test as failed and gives an empty string, since the read loop
// then ends at once.
std::string readFile(const std::wstring& path)
{
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(file.get(), INVALID_HANDLE_VALUE) << "error " << GetLastError();
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    // At the end of a file a synchronous read succeeds with zero bytes, so both the result and the
    // count are needed to stop.
    while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
        content.append(buffer, read);
    return content;
}

// Shifts the epoch from 1970 to 1601, which lie 11644473600 seconds apart, and counts in units of
// 100 ns. For 1577934245 the sum is 13222407845 seconds, giving 132224078450000000 ticks.
FILETIME fileTimeOfUnixSeconds(int64_t seconds)
{
    uint64_t value = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    // The first cast keeps the low 32 bits, the shift brings down the high ones.
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Joins the halves into one number that can be compared. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined.
uint64_t ticks(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

using testsupport::narrow;
// Turns each char into one wide character, which is right for ASCII text only.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A child process gets its environment when it starts, so a value meant for it has to be set
// before that.
void setEnvironment(const char* name, const std::string& value)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// Wine maps the read-only attribute to host permissions, which do not bind root.
bool runningAsRootUnderWine()
{
#ifdef _WIN32
    if (!testsupport::underWine())
        return false;
    const char* user = std::getenv("USERNAME");
    return user && std::string(user) == "root";
#else
    return false;
#endif
}

// Polls every 10 ms, up to 3000 times, so it gives up after about 30 seconds rather than hang when
// the other process fails.
bool waitForFile(const std::wstring& path)
{
    for (int i = 0; i < 3000; ++i) {
        if (fileExist(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// With FILE_FLAG_OPEN_REPARSE_POINT a link is the file itself: no open writes through it, and a
// new file cannot be made where a link stands, even one that points nowhere.
TEST_F(FileTest, OpenWithoutFollowingNeverReachesALinksTarget)
{
    const std::wstring outside = path(L"outside.txt");
    {
        // The inner scope closes this handle, so the opens below cannot fail for a sharing
        // conflict instead of for the link.
        VFile target(outside, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        target.write("kept", 4, true);
    }
    const std::wstring link = path(L"link.txt");
    const std::wstring dangling = path(L"dangling.txt");
    // Making links can be refused to the user running the tests; then there is nothing to check.
    if (!testsupport::makeFileLink(link, outside) || !testsupport::makeFileLink(dangling, path(L"missing.txt")))
        GTEST_SKIP() << testsupport::whyNoLinks();
    // CREATE_NEW is refused because the name is taken, whether or not the link points anywhere.
    // The dispositions that accept an existing file get ERROR_CANT_ACCESS_FILE.
    struct {
        const wchar_t* name;
        std::wstring file;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {L"existing link, open always", link, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE},
        {L"existing link, truncate", link, CREATE_ALWAYS, ERROR_CANT_ACCESS_FILE},
        {L"existing link, create new", link, CREATE_NEW, ERROR_FILE_EXISTS},
        {L"dangling link, create new", dangling, CREATE_NEW, ERROR_FILE_EXISTS},
        {L"dangling link, open always", dangling, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        const UniqueHandle file(CreateFileW(c.file.c_str(), GENERIC_WRITE, 0, nullptr, c.disposition,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        const DWORD error = GetLastError();
        EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, c.error);
    }
    // The errors alone would not show this: the target was neither truncated nor changed, and the
    // dangling link's target was not created.
    EXPECT_EQ(readFile(outside), "kept");
    EXPECT_FALSE(fileExist(path(L"missing.txt")));
}

TEST_F(FileTest, WritesSeeksAndReadsBack)
{
    const std::wstring name = path(L"data.bin");
    VFile file(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(file.path(), name);

    EXPECT_EQ(file.write("hello world", 11, true), 11u);
    // Writing nothing is no error and leaves the pointer at 11, as the next line confirms.
    EXPECT_EQ(file.write("", 0, true), 0u);
    EXPECT_EQ(file.seek(0, nullptr, FILE_CURRENT), 11u);
    // Five bytes back from the end of 11 is 6, where "world" starts.
    EXPECT_EQ(file.seek(-5, nullptr, FILE_END), 6u);
    char buffer[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file.handle(), buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "world");

    EXPECT_EQ(file.seek(0, nullptr, FILE_BEGIN), 0u);
    // Overwrites a single byte in place; the rest of the file stays.
    file.write("J", 1, true);
    EXPECT_EQ(readFile(name), "Jello world");
}

TEST_F(FileTest, PositionedAndAppendingWrites)
{
    const std::wstring name = path(L"data.bin");
    VFile::writeAll(name, "hello world", true);
    VFile file(name, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);

    OVERLAPPED at{};
    // Offset 6 is the "w" of "hello world". The one byte written there moves the pointer to 7.
    at.Offset = 6;
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.handle(), "W", 1, &done, &at));
    // A synchronous handle's pointer follows the positioned request.
    EXPECT_EQ(file.seek(0, nullptr, FILE_CURRENT), 7u);
    OVERLAPPED beyond{};
    beyond.Offset = 100;
    char buffer[4];
    // With an OVERLAPPED, a read past the end fails with ERROR_HANDLE_EOF; a plain read would
    // succeed with zero bytes.
    EXPECT_FALSE(ReadFile(file.handle(), buffer, sizeof buffer, &done, &beyond));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

    // An append-only handle writes at the end wherever its pointer is.
    VFile appender(name, FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0);
    appender.seek(0, nullptr, FILE_BEGIN);
    appender.write("!", 1, true);
    EXPECT_EQ(readFile(name), "hello World!");
}

TEST_F(FileTest, DispositionsCreateOpenAndTruncate)
{
    // Marks the cases whose last error after a successful open is not compared.
    constexpr DWORD kUnchecked = 0xFFFFFFFF;
    struct Case {
        const char* what;
        DWORD disposition;
        bool exists;
        DWORD failure;    // 0: the open succeeds
        DWORD lastError;  // after a successful open
        // The bytes expected in the file afterwards; null means that no file may exist.
        const char* content;
    };
    const Case cases[] = {
        {"create new, missing", CREATE_NEW, false, 0, kUnchecked, ""},
        {"create new, existing", CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "old"},
        {"create always, missing", CREATE_ALWAYS, false, 0, ERROR_SUCCESS, ""},
        {"create always, existing", CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, ""},
        {"open existing, existing", OPEN_EXISTING, true, 0, kUnchecked, "old"},
        {"open existing, missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"open always, missing", OPEN_ALWAYS, false, 0, ERROR_SUCCESS, ""},
        {"open always, existing", OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "old"},
        {"truncate existing, existing", TRUNCATE_EXISTING, true, 0, kUnchecked, ""},
        {"truncate existing, missing", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The running index gives each case a file of its own, so none sees what an earlier one
        // left.
        const std::wstring name = path(L"case" + std::to_wstring(index++) + L".txt");
        if (c.exists)
            VFile::writeAll(name, "old", true);
        UniqueHandle file(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = GetLastError();
        if (c.failure) {
            EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, c.failure);
        } else {
            ASSERT_NE(file.get(), INVALID_HANDLE_VALUE) << "error " << error;
            // CREATE_ALWAYS and OPEN_ALWAYS succeed either way; the last error is what tells an
            // existing file (ERROR_ALREADY_EXISTS) from a new one (ERROR_SUCCESS).
            if (c.lastError != kUnchecked) {
                EXPECT_EQ(error, c.lastError);
            }
            // The handle shares nothing, so it has to be closed before readFile can open the file.
            file.reset();
        }
        if (c.content)
            EXPECT_EQ(readFile(name), c.content);
        else
            EXPECT_FALSE(fileExist(name));
    }
}

// A failed open must change nothing: the object keeps its old handle and path and can still write.
TEST_F(FileTest, FailedOpenKeepsTheFileHeldBefore)
{
    const std::wstring first = path(L"first.txt");
    VFile file(first, GENERIC_WRITE, 0, CREATE_NEW, 0);
    const HANDLE held = file.handle();
    // The directory is missing, not just the file, which gives VPathNotFoundException rather than
    // VFileNotFoundException.
    const std::wstring missing = path(L"missing\\second.txt");
    try {
        file.open(missing, GENERIC_READ, 0, OPEN_EXISTING, 0);
        FAIL() << "opened a file in a missing directory";
    } catch (const VPathNotFoundException& e) {
        EXPECT_NE(e.message.find(L"Open file '" + missing + L"'"), std::wstring::npos) << narrow(e.message);
        EXPECT_EQ(e.trace.back().function, "VFile::open");
    }
    EXPECT_EQ(file.handle(), held);
    EXPECT_EQ(file.path(), first);
    EXPECT_EQ(file.write("x", 1, true), 1u);
}

// Sharing is checked in both directions: the second open's access must be allowed by the first
// one's share mode, and the access the first already has must be allowed by the second's. In the
// third case the first shares everything asked for, but it holds write access that the second does
// not share.
TEST_F(FileTest, ShareModesDecideWhetherASecondOpenSucceeds)
{
    struct Case {
        const char* what;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool conflict;
    };
    const Case cases[] = {
        {"readers sharing reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
        {"writer while writing is denied", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"second denies what the first does", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         GENERIC_READ, FILE_SHARE_READ, true},
        {"reader and writer sharing both", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"attribute opens take no part", GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, false},
        {"delete while deleting is denied", GENERIC_READ, FILE_SHARE_READ, DELETE, kShareAll, true},
        {"delete while deleting is shared", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, kShareAll,
         false},
    };
    const std::wstring name = path(L"shared.txt");
    VFile::writeAll(name, "x", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE first = CreateFileW(name.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = CreateFileW(name.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD error = GetLastError();
        if (c.conflict) {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            // Closing the first handle and repeating the very same open shows that the first
            // handle was the cause.
            CloseHandle(first);
            // Once the first handle is gone, nothing stands in the way.
            second = CreateFileW(name.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(second, INVALID_HANDLE_VALUE);
        } else {
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << "error " << error;
            CloseHandle(first);
        }
        // Each branch has closed the first handle by now, and the second is open in both.
        CloseHandle(second);
    }

    // The same rule through VFile, where the violation arrives as its own exception class.
    // Unwinding closes the holder, and reaching the empty handler is the pass.
    try {
        VFile holder(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        VFile writer(name, GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
        FAIL() << "opened for writing a file whose holder denies it";
    } catch (const VSharingViolationException&) {
    }
}

TEST_F(FileTest, DeleteNeedsDeleteSharing)
{
    const std::wstring name = path(L"held.txt");
    VFile::writeAll(name, "x", true);
    {
        VFile holder(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        // Sharing reading and writing is not enough: deleting needs FILE_SHARE_DELETE from whoever
        // has the file open.
        EXPECT_FALSE(DeleteFileW(name.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    {
        VFile holder(name, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
        // The call succeeds while the holder is open, but the name may last until that handle
        // closes. So its absence is checked after the scope.
        EXPECT_TRUE(DeleteFileW(name.c_str()));
    }
    EXPECT_FALSE(fileExist(name));
}

// Holds a file open without sharing until the parent says it is done, then exits without closing it.
TEST(FileShareAcrossProcesses, ChildHoldsFile)
{
    // In an ordinary run of the whole program this test does nothing; it works only when started
    // as a child by ShareModesHoldAcrossProcesses.
    if (!testsupport::isChildTest("FileShareAcrossProcesses.ChildHoldsFile"))
        return;
    const std::wstring name = widen(std::getenv("TORVEL_SHARED_FILE"));
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Written after the open has succeeded, so the parent never probes a file that is not yet
    // held.
    VFile::writeAll(name + L".ready", "", true);
    ASSERT_TRUE(waitForFile(name + L".done"));
}

TEST_F(FileTest, ShareModesHoldAcrossProcesses)
{
    const std::wstring name = path(L"shared.txt");
    VFile::writeAll(name, "x", true);
    // Must come before the child starts, which reads the path from its environment.
    setEnvironment("TORVEL_SHARED_FILE", narrow(name));
    int childResult = -1;
    // runChildTest delivers the child's result, so it runs on a thread of its own while this one
    // probes the file and then lets the child go.
    std::thread child([&] { childResult = testsupport::runChildTest("FileShareAcrossProcesses.ChildHoldsFile"); });
    ASSERT_TRUE(waitForFile(name + L".ready"));

    // This side shares everything, so the refusal can come only from the child's share mode of 0.
    UniqueHandle file(CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    const DWORD error = GetLastError();
    EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    file.reset();

    // Tells the child to finish, and so must follow the probe above.
    VFile::writeAll(name + L".done", "", true);
    // The thread writes childResult without a lock; it may be read only after the join.
    child.join();
    EXPECT_EQ(childResult, 0);
    // The child's handle went with the child.
    VFile after(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
}

TEST_F(FileTest, ReadOnlyFilesRefuseWriteOpens)
{
    if (runningAsRootUnderWine())
        GTEST_SKIP() << "Wine leaves this check to the host's permissions, which root bypasses; a run as "
                        "another Unix user needs a Wine prefix of that user's own";
    const std::wstring name = path(L"readonly.txt");
    VFile::writeAll(name, "keep", true);
    ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
    // Even an open that keeps the content is refused, as is the overwriting writeAll after it; the
    // old text must survive both.
    EXPECT_THROW(VFile(name, GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0), VAccessDeniedException);
    EXPECT_THROW(VFile::writeAll(name, "new", true), VAccessDeniedException);
    EXPECT_EQ(readFile(name), "keep");
    // A read-only file cannot be deleted, as ReadOnlyAttributeIsKept shows, so the attribute is
    // taken off again.
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileTest, ReadOnlyAttributeIsKept)
{
    const std::wstring name = path(L"readonly.txt");
    VFile::writeAll(name, "keep", true);
    ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(getFileAttributes(name) & FILE_ATTRIBUTE_READONLY, 0u);
    // The attribute blocks deleting with ERROR_ACCESS_DENIED, not with a sharing error, while
    // opening for reading still works.
    EXPECT_FALSE(DeleteFileW(name.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NO_THROW(VFile(name, GENERIC_READ, kShareAll, OPEN_EXISTING, 0));
    EXPECT_EQ(readFile(name), "keep");

    // Once the attribute is gone the same overwrite that was refused before goes through.
    ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(getFileAttributes(name) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_TRUE(VFile::writeAll(name, "new", true));
    EXPECT_EQ(readFile(name), "new");
}

TEST_F(FileTest, TimesReadBackAsSet)
{
    const std::wstring name = path(L"timed.txt");
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    VFile::writeAll(name, "x", true);
    // A fresh file's time is now, in 100-ns units since 1601.
    const uint64_t written = ticks(VFile::lastWriteTime(name));
    // A minute either way leaves room for clock and file system rounding, yet would catch a wrong
    // epoch or unit.
    EXPECT_GE(written, ticks(fileTimeOfUnixSeconds(before - 60)));
    EXPECT_LE(written, ticks(fileTimeOfUnixSeconds(before + 60)));

    const FILETIME lastWrite = fileTimeOfUnixSeconds(1577934245);   // 2020-01-02 03:04:05 UTC
    const FILETIME lastAccess = fileTimeOfUnixSeconds(1588334645);  // 2020-05-01 12:04:05 UTC
    {
        // Setting times needs just the right to write attributes, not data. The null creation time
        // stays as it is, and the scope closes the handle before the times are read back.
        VFile file(name, FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
        ASSERT_TRUE(SetFileTime(file.handle(), nullptr, &lastAccess, &lastWrite));
    }
    FILETIME creation{}, access{}, write{};
    VFile::fileTime(name, &creation, &access, &write);
    EXPECT_EQ(ticks(write), ticks(lastWrite));
    EXPECT_EQ(ticks(access), ticks(lastAccess));
    EXPECT_NE(ticks(creation), 0u);
    EXPECT_EQ(ticks(VFile::lastWriteTime(name)), ticks(lastWrite));

    // The finder takes the time from the directory entry, a different source from the calls above,
    // and must agree with them.
    VFileFinder finder;
    ASSERT_TRUE(finder.first(name));
    EXPECT_EQ(ticks(finder.lastWriteTime()), ticks(lastWrite));
}

TEST_F(FileTest, SeekBeyondFourGiB)
{
    const std::wstring name = path(L"large.bin");
    VFile file(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
    // The high half goes in and comes back through this variable: 1 with low part 0x40000000 means
    // 4 GiB + 1 GiB = 5 GiB.
    LONG high = 1;
    EXPECT_EQ(file.seek(0x40000000, &high, FILE_BEGIN), 0x40000000u);
    EXPECT_EQ(high, 1);
    file.write("x", 1, true);

    // All ones is a valid low part here, not a failure, whatever error was set before.
    SetLastError(ERROR_ACCESS_DENIED);
    high = 0;
    // With a high half given, -1 is read as the unsigned low part 0xFFFFFFFF, position 4294967295.
    // That is also the value SetFilePointer returns on failure, so the last error has to decide,
    // and the stale one set above must not count.
    EXPECT_EQ(file.seek(-1, &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(high, 0);

    try {
        // Without a high half the distance is a signed 32-bit number, so the same -1 now points
        // before the start.
        file.seek(-1, nullptr, FILE_BEGIN);
        FAIL() << "moved before the start of the file";
    } catch (const vosexception& e) {
        EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
        EXPECT_NE(e.message.find(L"Unable seek in file '" + name + L"'"), std::wstring::npos);
    }
}

TEST_F(FileTest, WriteAllOverwritesOnlyWhenAsked)
{
    const std::wstring name = path(L"status.json");
    EXPECT_TRUE(VFile::writeAll(name, "first content", false));
    EXPECT_EQ(readFile(name), "first content");
    // An existing file without leave to overwrite is reported by false, not by an exception, and
    // its content stays.
    EXPECT_FALSE(VFile::writeAll(name, "second", false));
    EXPECT_EQ(readFile(name), "first content");
    EXPECT_TRUE(VFile::writeAll(name, "second", true));
    EXPECT_EQ(readFile(name), "second");
}

TEST_F(FileTest, ExistenceAndAttributes)
{
    VFile::writeAll(path(L"file.txt"), "x", true);
    VDirectory::createDirectory(path(L"dir"));
    struct Case {
        const wchar_t* name;
        bool exists;
        bool directory;
        DWORD attributeError;
    };
    const Case cases[] = {
        {L"file.txt", true, false, 0},
        {L"dir", true, true, 0},
        {L"missing.txt", false, false, ERROR_FILE_NOT_FOUND},
        {L"missing\\file.txt", false, false, ERROR_PATH_NOT_FOUND},
        {L"file.txt\\below", false, false, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const std::wstring name = path(c.name);
        SCOPED_TRACE(narrow(name));
        // Starts as the opposite of the expected answer, so the check below fails if the call
        // leaves it unset.
        bool isDirectory = !c.directory;
        EXPECT_EQ(fileExist(name, &isDirectory), c.exists);
        EXPECT_EQ(VFile::exist(name), c.exists);
        if (c.exists) {
            EXPECT_EQ(isDirectory, c.directory);
            EXPECT_EQ((getFileAttributes(name) & FILE_ATTRIBUTE_DIRECTORY) != 0, c.directory);
            continue;
        }
        // For a missing name fileExist just says no, while getFileAttributes throws. A missing
        // last part gives ERROR_FILE_NOT_FOUND; a missing directory, or a file used as one, gives
        // ERROR_PATH_NOT_FOUND.
        if (const auto e = testsupport::thrown<vosexception>([&] { getFileAttributes(name); })) {
            EXPECT_EQ(e->code, c.attributeError);
            EXPECT_NE(e->message.find(L"GetFileAttributes(" + name + L")"), std::wstring::npos);
            EXPECT_EQ(e->trace.back().function, "getFileAttributes");
        }
    }
    EXPECT_THROW(getFileAttributes(path(L"missing.txt")), VFileNotFoundException);
}

TEST_F(FileTest, LongDriveLetterPathsWork)
{
    std::wstring longDirectory = dir_.winPath();
    // Three parts of 100 characters with their separators add 303, past MAX_PATH (260) whatever
    // the base directory.
    for (wchar_t c : {L'a', L'b', L'c'})
        longDirectory += L"\\" + std::wstring(100, c);
    ASSERT_GT(longDirectory.size(), static_cast<size_t>(MAX_PATH));
    // None of the three levels exists yet, so this one call has to make the parents too.
    VDirectory::createDirectory(longDirectory);

    const std::wstring name = longDirectory + L"\\file.txt";
    UniqueHandle file(CreateFileW((L"\\\\?\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    file.reset();

    bool isDirectory = true;
    EXPECT_TRUE(fileExist(name, &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_EQ(getFileAttributes(longDirectory) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    VFileFinder finder;
    ASSERT_TRUE(finder.first(longDirectory + L"\\*.txt"));
    EXPECT_EQ(finder.name(), L"file.txt");
}

// Adds a known directory content to FileTest; the mixed case of the names is what the matching
// tests rely on.
class FinderTest : public FileTest {
protected:
    void SetUp() override
    {
        for (const wchar_t* name : {L"beta.txt", L"Alpha.log", L"gamma", L"delta.TXT"})
            VFile::writeAll(path(name), "x", true);
        VDirectory::createDirectory(path(L"Sub"));
    }

    // The names in the order of the search.
    std::vector<std::wstring> list(const std::wstring& pattern)
    {
        std::vector<std::wstring> names;
        VFileFinder finder;
        // first() stands on the first match and next() moves on, both returning false when there
        // is none, so a pattern without matches gives an empty list.
        for (bool more = finder.first(path(pattern)); more; more = finder.next()) {
            names.push_back(finder.name());
            // In these directories just "Sub" and the two dot entries are directories, so this
            // checks the flag on each entry passed.
            EXPECT_EQ(finder.isDirectory(), finder.name() == L"Sub" || finder.isDots()) << narrow(finder.name());
        }
        return names;
    }
};

TEST_F(FinderTest, WildcardsMatchWithoutCase)
{
    using Names = std::set<std::wstring>;
    // "*.*" is expected to give this whole set too, including "gamma" and "Sub", which have no dot
    // in their names.
    const Names all = {L".", L"..", L"Alpha.log", L"beta.txt", L"delta.TXT", L"gamma", L"Sub"};
    struct Case {
        const wchar_t* pattern;
        Names names;
    };
    const Case cases[] = {
        {L"*", all},
        {L"*.*", all},
        {L"*.txt", {L"beta.txt", L"delta.TXT"}},
        {L"?eta.txt", {L"beta.txt"}},
        {L"ALPHA.LOG", {L"Alpha.log"}},
        {L"g*", {L"gamma"}},
        {L"*a", {L"gamma"}},
        {L"*.none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.pattern));
        const std::vector<std::wstring> names = list(c.pattern);
        EXPECT_EQ(Names(names.begin(), names.end()), c.names);
        // A set would hide a name returned twice; comparing the counts catches it.
        EXPECT_EQ(names.size(), c.names.size());
    }
}

TEST_F(FinderTest, ListingOrderIsStableWithDotsFirst)
{
    const std::vector<std::wstring> names = list(L"*");
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], L".");
    EXPECT_EQ(names[1], L"..");
    // Beyond the dots the order is left open, but a second search must repeat it.
    EXPECT_EQ(list(L"*"), names);
}

TEST_F(FinderTest, EndsWithEmptyEntry)
{
    VFileFinder finder;
    ASSERT_TRUE(finder.first(path(L"gamma")));
    EXPECT_FALSE(finder.isDots());
    // "gamma" is the single match. After the end the entry is empty and counts as dots, so a loop
    // that skips dots skips it as well, and asking again still gives false.
    EXPECT_FALSE(finder.next());
    EXPECT_EQ(finder.name(), L"");
    EXPECT_TRUE(finder.isDots());
    EXPECT_FALSE(finder.next());

    // Nothing matching and a missing directory are no errors.
    EXPECT_FALSE(finder.first(path(L"*.none")));
    EXPECT_FALSE(finder.next());
    EXPECT_TRUE(finder.isDots());
    EXPECT_FALSE(finder.first(path(L"missing\\*")));

    // An empty directory still lists its two dot entries.
    VDirectory::createDirectory(path(L"Sub\\empty"));
    EXPECT_EQ(list(L"Sub\\empty\\*"), (std::vector<std::wstring>{L".", L".."}));
}

TEST_F(FinderTest, SearchCallsReportTheirErrors)
{
    WIN32_FIND_DATAW data;
    // The raw calls tell apart what VFileFinder reports alike: no match in an existing directory
    // and a directory that is missing.
    EXPECT_EQ(FindFirstFileW(path(L"*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(path(L"missing\\*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    HANDLE search = FindFirstFileW(path(L"beta.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(data.cFileName), L"beta.txt");
    // SetUp wrote the single byte "x".
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_FALSE(FindNextFileW(search, &data));
    // Running out of matches has its own code, different from finding none at the start.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    // A search handle is closed by FindClose, not by CloseHandle.
    EXPECT_TRUE(FindClose(search));
}

}  // namespace
