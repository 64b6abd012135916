// The system helper over the real file system, registry, environment, panel-service stand-in
// and private database server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/datetime.h"
#include "core/format.h"
#include "core/registry.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "machine_version.h"
#include "report_fixture.h"
#include "reporting/report_database.h"
#include "reporting/system_helper.h"
#include "planted_link.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/links.h"
#include "support/log_recorder.h"
#include "support/machine_root.h"

namespace {

using ReportUpdate::SystemHelper;

// Test messages are streamed as narrow text, so wide text is turned into UTF-8 first.
std::string narrow(const std::wstring& text) { return cstr(text, CP_UTF8); }

// which is the index of the time wanted: 0 creation, 1 last access, 2 last write. The file is
// opened for its attributes alone, so asking does not read its contents. A file that cannot be
// opened fails the test without stopping it.
FILETIME fileTime(const std::wstring& path, int which)
{
    FILETIME times[3] = {};
    const UniqueHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(file.get(), INVALID_HANDLE_VALUE);
    GetFileTime(file.get(), &times[0], &times[1], &times[2]);
    return times[which];
}

// The high half is widened before the shift, or its bits would be lost: high 1 and low 0 give
// 4294967296. The unit is 100 nanoseconds.
int64_t ticks(const FILETIME& time) { return static_cast<int64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime; }

// The difference is in units of 100 nanoseconds, 10000000 to the second, and the division drops
// the rest: 19999999 units count as 1 second.
int64_t secondsBetween(const VDateTime& later, const VDateTime& earlier) { return (later - earlier) / 10000000; }

// The failure of a call as text, or empty when it succeeded.
template <typename Call>
std::wstring failureOf(Call call)
{
    // Only a vexception becomes text; another exception passes through and fails the test. A call
    // that succeeds gives empty text, so a caller's search for a message in it fails as it should.
    try {
        call();
    } catch (const vexception& error) {
        return error.toString();
    }
    return {};
}

// A file outside the flag's folder, dated a day back; its time.
std::filesystem::file_time_type writeVictim(const std::string& path)
{
    // The unnamed stream closes at the end of this statement, so the four bytes are written before
    // the time is set back; a later write would move the time again.
    std::ofstream(path) << "kept";
    const auto time = std::filesystem::last_write_time(path) - std::chrono::hours(24);
    std::filesystem::last_write_time(path, time);
    return time;
}

TEST(SystemHelper, TouchCreatesAMissingFileWithTheCurrentTime)
{
    testsupport::TempDir dir;
    const std::wstring path = dir.winPath() + L"\\start.flag";
    SystemHelper helper;
    helper.touchFile(path);
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/start.flag"), 0u);
    const VDateTime written = helper.getFileLastWriteTime(path);
    // In units of 100 nanoseconds, so the limit of 10000000 is one second. A negative age would
    // mean a file dated later than the system's clock.
    const int64_t age = helper.getSystemTime() - written;
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 10000000);
}

TEST(SystemHelper, TouchMovesOnlyTheLastWriteTimeOfAnExistingFile)
{
    testsupport::TempDir dir;
    const std::wstring path = dir.winPath() + L"\\start.flag";
    std::ofstream(dir.path() + "/start.flag") << "kept";
    // Times from 2020, so that any move is seen.
    const FILETIME old{0x2A5A8000, 0x01D5C0A5};
    {
        const UniqueHandle file(
            CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFileTime(file.get(), &old, &old, &old));
    }
    // Read back from the file instead of taken from old, so the later check compares with what the
    // file system really kept.
    const FILETIME created = fileTime(path, 0);
    SystemHelper helper;
    helper.touchFile(path);
    testsupport::LeftOut leftOut;
    if (testsupport::underWine())
        leftOut.add("the creation time kept", "Wine keeps no creation time of its own on a Linux file system");
    else
        EXPECT_EQ(ticks(fileTime(path, 0)), ticks(created));
    // Checked before the contents are read below, since reading the file may move its last access
    // time.
    EXPECT_EQ(ticks(fileTime(path, 1)), ticks(old));
    EXPECT_LT(secondsBetween(helper.getSystemTime(), helper.getFileLastWriteTime(path)), 2);
    std::ifstream in(dir.path() + "/start.flag");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "kept");
    SKIP_LEFT_OUT(leftOut);
}

// A link planted under the flag's name is refused; what it points at is neither made nor touched.
// Its removal removes a link to a file as a link.
TEST(SystemHelper, TouchRefusesALinkPlantedAsTheFlag)
{
    // The links lie in one folder and their targets in another, so a touch that followed a link
    // would show outside the flag's folder.
    testsupport::TempDir inside;
    testsupport::TempDir outside;
    const std::string victim = outside.path() + "/victim";
    const auto victimTime = writeVictim(victim);
    struct Case {
        const char* name;
        std::string target;
        bool directory;
    };
    // The targets are a file that would get a new time, a missing one that a followed link would
    // create, and a folder, whose link needs the directory flag.
    const Case cases[] = {
        {"file", victim, false}, {"missing", outside.path() + "/missing", false}, {"folder", outside.path(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = inside.path() + "/" + c.name + ".flag";
        // A skip returns from the whole test, so the remaining cases and the checks after the loop
        // do not run either.
        if (const auto why = reporttest::plantLink(link, c.target, c.directory))
            GTEST_SKIP() << "the platform cannot make the link: " << *why;
        const std::wstring flag = inside.winPath() + L"\\" + wstr(c.name, CP_UTF8) + L".flag";
        // GetFileAttributesW describes the link itself and not its target, so a link the system
        // knows as one carries the reparse point bit.
        const DWORD attributes = GetFileAttributesW(flag.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            GTEST_SKIP() << "the platform's own calls do not see the link it made as a reparse point (Wine "
                            "makes a Unix link that it follows)";
        const std::wstring text = failureOf([&] { SystemHelper().touchFile(flag); });
        EXPECT_NE(text.find(L"is a link, a junction or a file with another name: it is not followed"),
                  std::wstring::npos)
            << narrow(text);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        if (!c.directory) {
            EXPECT_NO_THROW(SystemHelper().removeFile(flag));
            // symlink_status looks at the link itself. A plain exists follows it, and for the
            // "missing" case it would say false even with the link still there.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        }
    }
    // Checked once after all the cases: the victim keeps its old time and its four bytes, and the
    // missing target was not created.
    EXPECT_EQ(std::filesystem::last_write_time(victim), victimTime);
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);
    EXPECT_FALSE(std::filesystem::exists(outside.path() + "/missing"));
}

// A flag with a second name (a hard link) is someone else's file too: it is not touched, and its
// removal removes only this name; a Warning names it each time.
TEST(SystemHelper, AFlagWithASecondNameIsNotTouchedAndOnlyItsNameIsRemoved)
{
    testsupport::TempDir inside;
    testsupport::TempDir outside;
    const std::string victim = outside.path() + "/victim";
    const auto victimTime = writeVictim(victim);
    const std::wstring flag = inside.winPath() + L"\\start.flag";
    // The new name comes first and the existing file second; from here the victim has two names.
    ASSERT_TRUE(testsupport::makeHardLink(flag, outside.winPath() + L"\\victim"));
    testsupport::LogRecorder recorder;

    const std::wstring text = failureOf([&] { SystemHelper().touchFile(flag); });
    EXPECT_NE(text.find(L"a file with another name: it is not followed"), std::wstring::npos) << narrow(text);
    EXPECT_NO_THROW(SystemHelper().removeFile(flag));

    EXPECT_EQ(std::filesystem::last_write_time(victim), victimTime);
    EXPECT_EQ(GetFileAttributesW(flag.c_str()), INVALID_FILE_ATTRIBUTES);
    // Back from two names to one: the removal took the flag's name, and the file lives on under
    // the victim's.
    EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
    // The whole list is compared, so the order counts, the touch's warning before the removal's,
    // and a further Warning would fail the test.
    const std::vector<std::wstring> warnings{
        L"'" + flag + L"' has another name (a hard link); it is not touched",
        L"'" + flag + L"' has another name (a hard link): only this name was removed, the file was not taken over"};
    EXPECT_EQ(recorder.texts(LogManager::Warning), warnings);

    // A folder's count of names (its subfolders' ".." on Linux) is no second name: it is touched.
    const std::filesystem::path folder = std::filesystem::path(inside.path()) / "folder.flag";
    // With one subfolder, a usual Linux file system counts three names for the folder: its own,
    // its "." and the ".." of sub.
    std::filesystem::create_directories(folder / "sub");
    EXPECT_NO_THROW(SystemHelper().touchFile(inside.winPath() + L"\\folder.flag"));
}

TEST(SystemHelper, FileOperationsPassTheirFailuresOnWithTheStep)
{
    testsupport::TempDir dir;
    // The folder is missing and not only the file, so touchFile cannot create the flag.
    const std::wstring missingDir = dir.winPath() + L"\\no-such-dir\\start.flag";
    const std::wstring missing = dir.winPath() + L"\\missing.flag";
    SystemHelper helper;
    const std::wstring touched = failureOf([&] { helper.touchFile(missingDir); });
    EXPECT_NE(touched.find(L"Unable to create file '"), std::wstring::npos) << narrow(touched);
    EXPECT_NE(touched.find(L"touchFile(" + missingDir + L")"), std::wstring::npos) << narrow(touched);
    // Caught by its type here, which failureOf would lose: a failure of another type is not caught
    // and fails the test.
    try {
        helper.getFileLastWriteTime(missing);
        ADD_FAILURE() << "read the time of a missing file";
    } catch (const VFileNotFoundException& error) {
        EXPECT_EQ(error.trace.back().context, L"getFileLastWriteTime(" + missing + L")");
    }
}

TEST(SystemHelper, RemoveDeletesTheFileAndAcceptsOneThatIsGone)
{
    testsupport::TempDir dir;
    const std::wstring path = dir.winPath() + L"\\start.flag";
    SystemHelper helper;
    helper.touchFile(path);
    helper.removeFile(path);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/start.flag"));
    // The file is already gone, and that counts as removed.
    EXPECT_NO_THROW(helper.removeFile(path));
}

TEST(SystemHelper, EnvironmentSnapshotFindsNamesInAnyCase)
{
    reporttest::EnvironmentOverride environment;
    environment.set(L"torvel_report_update_url", L"https://localhost:1");
    // Taken after the variable is set, because the snapshot holds the environment of the moment it
    // is made.
    const VEnvironmentVariables snapshot = SystemHelper().getEnv();
    ASSERT_TRUE(snapshot.exist(L"TORVEL_REPORT_UPDATE_URL"));
    EXPECT_EQ(snapshot.at(L"TORVEL_REPORT_UPDATE_URL"), L"https://localhost:1");
}

// A Windows machine: its version and its server levels (-1: value absent).
struct Machine {
    reporttest::WindowsVersion version;
    // The cases fill these by position, so the order matters: {-1, 1, -1, -1} sets only core.
    int nano, core, guiManagement, guiShell;
};

// A level of -1 is not written, while 0 is written as a value. Call it once the MachineVersion
// exists, since its constructor clears the levels and would undo earlier writes.
void writeServerLevels(reporttest::MachineVersion& version, const Machine& m)
{
    const std::pair<const wchar_t*, int> levels[] = {{L"NanoServer", m.nano},
                                                     {L"ServerCore", m.core},
                                                     {L"Server-Gui-Mgmt", m.guiManagement},
                                                     {L"Server-Gui-Shell", m.guiShell}};
    for (const auto& [name, value] : levels)
        if (value >= 0)
            version.setServerLevel(name, static_cast<DWORD>(value));
}

// Has to stay the suite and test name of the test below, because the parent starts the child by it
// and the child knows itself by it.
constexpr const char kOsRecordChild[] = "SystemHelperChild.OsRecordIsTheExpectedOne";

// A program is told the version when it starts: each machine is asked by a program started on it.
TEST(SystemHelperChild, OsRecordIsTheExpectedOne)
{
    if (!testsupport::isChildTest(kOsRecordChild))
        GTEST_SKIP() << "runs as a child of the version cases";
    const ReportUpdate::OsVersionInfo info = SystemHelper().getOsVersionInfo();
    // expectOsRecord sets the variable for the child. Without it getenv gives null, which the
    // comparison cannot take, so the skip above has to come first.
    EXPECT_EQ(narrow(info.name + L" " + info.version + L" " + info.arch), std::getenv("TORVEL_EXPECTED_OS"));
}

// The record a program started on the machine gets.
void expectOsRecord(const Machine& m, const std::wstring& name, const std::wstring& versionText)
{
    // The three parts are joined by spaces as the child joins them, for example
    // "Windows-server-core 10.0.17763 x86_64".
    const std::string expected = narrow(name + L" " + versionText + L" x86_64");
    SCOPED_TRACE(expected);
    // The order matters: the root first, then the version, then its levels, and the child only
    // when all are written. The objects go in reverse, so the registry values are put back while
    // the root is still there.
    testsupport::MachineRoot machine;
    reporttest::MachineVersion version(m.version);
    writeServerLevels(version, m);
    EXPECT_EQ(testsupport::runChildTest(kOsRecordChild, {{"TORVEL_EXPECTED_OS", expected}}), 0);
}

TEST(SystemHelper, OsEditionAndVersionComeFromTheVersionAndServerLevels)
{
    // Some rows differ in one thing only. Levels -1, 1, 1, 0 make a core server on 6.3 but an
    // unknown one on 10.0, and a nano level of 1 counts on 10.0 but not on 6.3. The 10.0 servers
    // show their build, while the 10.0 workstation and the 6.x rows do not. LanmanNT is unknown.
    const struct {
        Machine machine;
        const wchar_t* name;
        const wchar_t* version;
    } cases[] = {
        {{{10, 0, L"14393", L"WinNT"}, -1, -1, -1, -1}, L"Windows-workstation", L"10.0"},
        {{{10, 0, L"17763", L"ServerNT"}, -1, 1, -1, -1}, L"Windows-server-core", L"10.0.17763"},
        {{{10, 0, L"20348", L"ServerNT"}, 0, 1, 1, 1}, L"Windows-server", L"10.0.20348"},
        {{{6, 3, L"9600", L"ServerNT"}, -1, 1, 1, 0}, L"Windows-server-core", L"6.3"},
        {{{10, 0, L"17763", L"ServerNT"}, -1, 1, 1, 0}, L"Windows-unknown", L"10.0.17763"},
        {{{10, 0, L"17763", L"ServerNT"}, 1, 0, -1, -1}, L"Windows-server-nano", L"10.0.17763"},
        {{{6, 3, L"9600", L"ServerNT"}, 1, 0, -1, -1}, L"Windows-unknown", L"6.3"},
        {{{6, 1, L"7601", L"WinNT"}, -1, 1, -1, -1}, L"Windows-unknown", L"6.1"},
        {{{6, 2, L"9200", L"WinNT"}, -1, -1, -1, -1}, L"Windows-workstation", L"6.2"},
        {{{10, 0, L"20348", L"LanmanNT"}, -1, -1, -1, -1}, L"Windows-unknown", L"10.0.20348"},
    };
    for (const auto& c : cases)
        expectOsRecord(c.machine, c.name, c.version);
}

TEST(SystemHelper, VersionAfterWindows10NamesItsBuild)
{
    if (testsupport::underWine())
        GTEST_SKIP() << "Wine can be set only to the versions it knows: 10.1 reads as its own Windows 10";
    // A build of "0" is still written out, so the version reads 10.1.0.
    expectOsRecord({{10, 1, L"0", L"ServerNT"}, 0, 1, 1, 1}, L"Windows-server", L"10.1.0");
}

// The test's own name: it starts itself again as the child, so a renamed test needs this changed
// too.
constexpr const char kWrongTypeChild[] = "SystemHelper.ServerLevelOfTheWrongTypeFailsTheRecord";

TEST(SystemHelper, ServerLevelOfTheWrongTypeFailsTheRecord)
{
    testsupport::MachineRoot machine;
    reporttest::MachineVersion version(reporttest::kServer2019);
    // Four bytes, so only the type is wrong.
    registry levels(HKEY_LOCAL_MACHINE, reporttest::kServerLevelsKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY, false);
    // As a little-endian DWORD these bytes are 1, a level that would be accepted if the type were
    // not looked at.
    const BYTE one[4] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(levels.key.get(), L"ServerCore", 0, REG_BINARY, one, sizeof one), ERROR_SUCCESS);
    // The lines above run in both processes: the parent prepares the machine the child starts on,
    // and the child prepares it again before it asks. Where they share a registry, the child ends
    // first and puts back the parent's values, then the parent puts back the machine's.
    if (!testsupport::isChildTest(kWrongTypeChild)) {
        EXPECT_EQ(testsupport::runChildTest(kWrongTypeChild), 0);
        return;
    }
    const std::wstring text = failureOf([] { SystemHelper().getOsVersionInfo(); });
    EXPECT_NE(text.find(L"RegQueryValueEx invalid type of 'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Server\\"
                        L"ServerLevels\\ServerCore'"),
              std::wstring::npos)
        << narrow(text);
}

TEST(SystemHelper, PanelFactsComeFromThePanelService)
{
    if (svctest::ranInFreshProcess())
        return;
    // Each question has two rules, an answer and then an error, and the test asks each twice in
    // that order.
    svctest::PanelStub stub(
        "componentInfo kvz:1 1 text:18.0.61\n"
        "componentInfo kvz:1 1 error:component unknown\n"
        "getVirtualization - 1 int:5\n"
        "getVirtualization - 1 error:not available\n");
    SystemHelper helper;
    EXPECT_EQ(helper.getComponentVersion(L"kvz"), L"18.0.61");
    EXPECT_EQ(helper.getVirtualization(), 5);
    // The text has to hold both the service's own message and the call with its argument, so a log
    // shows which component was asked for.
    const std::wstring version = failureOf([&] { helper.getComponentVersion(L"kvz"); });
    EXPECT_NE(version.find(L"component unknown"), std::wstring::npos) << narrow(version);
    EXPECT_NE(version.find(L"getComponentVersion(kvz)"), std::wstring::npos) << narrow(version);
    const std::wstring virtualization = failureOf([&] { helper.getVirtualization(); });
    EXPECT_NE(virtualization.find(L"getVirtualization()(ReportUpdate::SystemHelper::getVirtualization"),
              std::wstring::npos)
        << narrow(virtualization);
}

// A suite of its own, because GoogleTest does not let TEST and TEST_F share a suite name and
// SystemHelper is used with TEST.
class SystemHelperDatabase : public reporttest::PanelDatabaseTest {};

TEST_F(SystemHelperDatabase, EveryDatabaseHasAConnectionOfItsOwn)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(reporttest::kProviderRule);
    fill("clients", "`type`, `guid`", "('admin', 'g-1')");
    SystemHelper helper;
    const auto first = helper.getDatabase();
    const auto second = helper.getDatabase();
    // Compares the pointers: a database kept and handed out twice would be equal. Both are then
    // asked while both are open.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getAdminGuid(), L"g-1");
    EXPECT_EQ(second->getAdminGuid(), L"g-1");
    // Changed after the helper was made and used, so the failure below shows that the name is read
    // anew for each database.
    environment.set(L"TORVEL_DB_NAME", L"torvel_no_such_database");
    EXPECT_NE(failureOf([&] { helper.getDatabase(); }).find(L"getDatabase()"), std::wstring::npos);
}

}  // namespace
