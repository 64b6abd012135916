#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "app/startup_handler.h"
#include "app_fixture.h"
#include "core/log_manager.h"
#include "core/registry.h"
#include "db_fixture.h"
#include "panel_database_test.h"
#include "https_receiver.h"
#include "support/checks.h"
#include "support/links.h"

namespace {

namespace fs = std::filesystem;
using apptest::DatabasePauses;
using apptest::fileExists;
using apptest::readFile;
using apptest::refusedPort;
using apptest::writeFile;
using apptest::writeProgram;
using testsupport::narrow;

// The panel's tools, each writing one line per run to steps.log in the panel root: what ran, its
// arguments and the progress the status file showed at that moment ("-" without one). A tool
// named in the file "fail" fails.
const char* const actionsScript = R"(<?php
$root = dirname(__DIR__, 3);
$s = @file_get_contents("$root/data/var/maintenance/status.json");
$p = $s === false ? '-' : json_decode($s)->progress;
$flag = getenv('FLAG_TO_WATCH');
$seen = $flag ? (file_exists($flag) ? ' flag' : ' no-flag') : '';
file_put_contents("$root/steps.log", "action {$argv[2]} $p$seen\n", FILE_APPEND);
$fail = @file("$root/fail", FILE_IGNORE_NEW_LINES) ?: [];
if (in_array($argv[2], $fail)) { echo "no such action\n"; exit(1); }
)";

const char* const updateScript = R"(<?php
$root = dirname(__DIR__, 3);
$s = @file_get_contents("$root/data/var/maintenance/status.json");
$p = $s === false ? '-' : json_decode($s)->progress;
file_put_contents("$root/steps.log", 'update ' . implode(' ', array_slice($argv, 1)) . " $p\n", FILE_APPEND);
$fail = @file("$root/fail", FILE_IGNORE_NEW_LINES) ?: [];
if (in_array('update', $fail)) { echo "update server unreachable\n"; exit(5); }
)";

std::string toolScript(const std::string& root, const std::string& name)
{
    return "#!/bin/sh\n"
           "p=$(sed -n 's/.*\"progress\" : \\([0-9]*\\).*/\\1/p' '" +
           root +
           "/data/var/maintenance/status.json' 2>/dev/null)\n"
           "printf '%s\\n' \"" +
           name + " $* ${p:--}\" >> '" + root +
           "/steps.log'\n"
           "grep -qx " +
           name + " '" + root +
           "/fail' 2>/dev/null && exit 3\n"
           "exit 0\n";
}

// A panel installation with its tools, the panel service playing its part and a panel database
// holding the switches. Each test runs in a process of its own (the panel-service client is made
// once per process).
class StartupSequenceTest : public apptest::PanelDatabaseTest {
protected:
    void SetUp() override
    {
        apptest::PanelDatabaseTest::SetUp();

        apptest::installPhpEngine(root());
        fs::create_directories(at("admin/qorm/scripts"));
        writeFile(at("admin/qorm/scripts/cloning_actions.php"), actionsScript);
        fs::create_directories(at("admin/qorm/DailyMaintainance"));
        writeFile(at("admin/qorm/DailyMaintainance/script.php"), updateScript);
        fs::create_directories(at("admin/bin"));
        writeProgram(at("admin/bin/quillmar_adm.exe"), toolScript(root(), "quillmar"));
        fs::create_directories(at("admin/bin64"));
        writeProgram(at("admin/bin64/hovrek.exe"), toolScript(root(), "hovrek"));
        fs::create_directories(at("admin/repository/keys/old"));
        writeFile(at("admin/repository/id"), "source-server\n");
        for (const char* key : {"a.key", "b.key"})
            writeFile(at("admin/repository/keys/") + key, "secret\n");
        fs::create_directories(at("data/var/maintenance"));
    }

    std::string root() const { return panel.dir().path(); }
    std::string at(const std::string& relative) const { return root() + "/" + relative; }
    std::wstring winAt(const std::wstring& relative) const { return panel.dir().winPath() + L"\\" + relative; }

    std::string panelAnswers() const
    {
        return "getPassword * * text:pw\n"
               "getString PRODUCT_ROOT_D * text:" +
               narrow(panel.dir().winPath()) +
               "\n"
               "getString PRODUCT_DATA_D * text:" +
               narrow(winAt(L"data")) +
               "\n"
               "recreateLockManagerMutex - * hex:\n";
    }

    void setSwitches(bool cloning, bool maintenance, bool remap)
    {
        inDatabase().exec("DELETE FROM misc");
        const auto value = [](bool on) { return std::string(on ? "'true'" : "'false'"); };
        inDatabase().exec("INSERT INTO misc VALUES ('vps_cloning_mode', " + value(cloning) +
                          "), ('vps_cloning_maintenance_mode', " + value(maintenance) + "), ('ip_auto_remap', " +
                          value(remap) + ")");
    }

    std::string steps() const { return fileExists(at("steps.log")) ? readFile(at("steps.log")) : std::string(); }

    size_t linesWith(LogLevel level, const std::wstring& text) const
    {
        size_t count = 0;
        for (const auto& line : logs.lines())
            count += line.level == level && line.text.find(text) != std::wstring::npos;
        return count;
    }
    std::wstring firstWith(LogLevel level, const std::wstring& text) const
    {
        for (const auto& line : logs.lines())
            if (line.level == level && line.text.find(text) != std::wstring::npos)
                return line.text;
        return {};
    }

    testsupport::MachineRoot machine;
    apptest::PanelRoot panel;
    DatabasePauses pauses;
    svctest::LogRecorder logs;
};

std::string hovrekLine(const std::wstring& repository, const char* progress)
{
    return "hovrek " + narrow(repository) + " " + progress + "\n";
}

TEST_F(StartupSequenceTest, ClonedServerRunsEveryStepInOrderWithItsProgress)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    // Re-mapping on as well: on a cloned start it runs once, as one of the cloning actions.
    setSwitches(true, true, true);
    torvelstartuphandler handler;
    EXPECT_EQ(handler.runHandler(), 0);

    EXPECT_EQ(steps(),
              "quillmar --inject-root 2\n"
              "action update-master-key 5\n"
              "action start-event 7\n"
              "action create-panel-certificate 10\n"
              "action create-backup-sign 13\n"
              "action delete-certificates 18\n"
              "action remap-ips 20\n"
              "action reset-passwords 23\n"
              "action schedule-init-conf-screens 25\n"
              "action cleanup-sessions 28\n"
              "action reset-guids 30\n"
              "action cleanup-admin-aliases 34\n"
              "action set-skip-update 36\n"
              "action reset-upgrade-history 40\n"
              "action reset-stats 42\n"
              "action reset-one-time-logins 44\n"
              "action complete-event 46\n" +
                  hovrekLine(winAt(L"admin\\repository"), "48") + "update -f CheckForUpdates,InstallUpdates 50\n");
    const auto requests = stub.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.method == "recreateLockManagerMutex"; }),
              1);
    // The source server's identity and the helper are gone, the keys it made stay; the panel
    // left its maintenance state.
    EXPECT_FALSE(fileExists(at("admin/repository/id")));
    EXPECT_FALSE(fileExists(at("admin/bin64/hovrek.exe")));
    EXPECT_TRUE(fileExists(at("admin/repository/keys/a.key")));
    EXPECT_FALSE(fileExists(at("data/var/maintenance/status.json")));
    EXPECT_EQ(inDatabase().scalar("SELECT COUNT(*) FROM misc WHERE param = 'vps_cloning_maintenance_mode'"), "0");
    EXPECT_EQ(inDatabase().scalar("SELECT val FROM misc WHERE param = 'vps_cloning_reset_init_conf'"), "false");
    for (const wchar_t* line : {L"Cloning started.", L"Hovrek was executed successfully.",
                                L"Check for updates was executed successfully.", L"Cloning finished."})
        EXPECT_EQ(linesWith(LogManager::Info, line), 1u) << narrow(line);
    EXPECT_EQ(linesWith(LogManager::Error, L""), 0u) << narrow(firstWith(LogManager::Error, L""));
    EXPECT_EQ(linesWith(LogManager::Warning, L""), 0u) << narrow(firstWith(LogManager::Warning, L""));
}

TEST_F(StartupSequenceTest, FailingStepsAreLoggedAndTheSequenceGoesOn)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    writeFile(at("fail"), "quillmar\nstart-event\nupdate\nhovrek\n");
    setSwitches(true, false, false);
    torvelstartuphandler handler;
    EXPECT_EQ(handler.runHandler(), 0);

    const std::string ran = steps();
    EXPECT_NE(ran.find("quillmar --inject-root -\naction update-master-key -\naction start-event -\n"
                       "action create-panel-certificate -\n"),
              std::string::npos)
        << ran;
    EXPECT_NE(ran.find("action complete-event -\n" + hovrekLine(winAt(L"admin\\repository"), "-") +
                       "update -f CheckForUpdates,InstallUpdates -\n"),
              std::string::npos)
        << ran;
    const struct {
        const wchar_t* step;
        const wchar_t* detail;
    } failures[] = {
        {L"Reset kvz_root password", L"quillmar_adm.exe --inject-root failed with error code 3"},
        {L"Execute cloning action", L"(Error code 1) at no such action"},
        {L"Execute hovrek", L"failed with error code 3"},
        // The script's exit code is the error's code and its output the error's text.
        {L"Check for updates", L"(Error code 5) at update server unreachable"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(narrow(failure.step));
        const std::wstring entry = firstWith(LogManager::Error, failure.step);
        EXPECT_NE(entry.find(failure.detail), std::wstring::npos) << narrow(entry);
        EXPECT_NE(entry.find(std::wstring(failure.step) + L"(`anonymous-namespace'::torvelstartuphandler::"),
                  std::wstring::npos)
            << narrow(entry);
    }
    EXPECT_EQ(linesWith(LogManager::Error, L""), std::size(failures));
    EXPECT_EQ(linesWith(LogManager::Info, L"Cloning finished."), 1u);
    EXPECT_EQ(linesWith(LogManager::Info, L"Check for updates was executed successfully."), 0u);
}

TEST_F(StartupSequenceTest, WithoutCloningOnlyTheRestartPathRuns)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    const struct {
        bool remap;
        std::string expected;
    } cases[] = {
        {true, "action remap-ips -\n" + hovrekLine(winAt(L"admin\\repository"), "-")},
        // The helper ran once and was removed: the next start skips it.
        {false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remap);
        fs::remove(at("steps.log"));
        setSwitches(false, false, c.remap);
        torvelstartuphandler handler;
        EXPECT_EQ(handler.runHandler(), 0);
        EXPECT_EQ(steps(), c.expected);
        EXPECT_TRUE(fileExists(at("admin/repository/id")));
    }
    EXPECT_EQ(linesWith(LogManager::Info, L"System restart actions started."), 1u);
    EXPECT_EQ(linesWith(LogManager::Info, L"System restart actions finished."), 1u);
    EXPECT_EQ(linesWith(LogManager::Info, L"Restart script is not found"), 2u);
    EXPECT_EQ(linesWith(LogManager::Info, L"Cloning started."), 0u);
}

TEST_F(StartupSequenceTest, PanelNotReadyEndsTheSequenceEarly)
{
    if (svctest::ranInFreshProcess())
        return;
    // The first run is refused its database password; later runs get everything.
    svctest::PanelStub stub("getPassword TORVEL_DATABASE_PASSWORD 1 error:not yet\n" + panelAnswers());
    setSwitches(true, true, true);
    static std::string refused;
    refused = std::to_string(refusedPort());
    static std::string port;
    port = std::to_string(settings().port);
    testsupport::setVariable("TORVEL_DB_HOST", "127.0.0.1");
    testsupport::setVariable("TORVEL_DB_SOCK", nullptr);
    testsupport::setVariable("TORVEL_DB_PORT", port.c_str());

    const struct {
        const char* name;
        int code;
        const char* portAtStart;
        // At this pause the database goes away (0: never).
        size_t lostAtPause;
        size_t pausesExpected;
        std::string steps;
    } cases[] = {
        {"passwords refused", 10, port.c_str(), 0, 0, ""},
        {"database never answers", 11, refused.c_str(), 0, 60, ""},
        // After the database root reset: progress 2 was the last, the identity file stays.
        {"database lost after the root reset", 12, port.c_str(), 2, 61, "quillmar --inject-root 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("steps.log"));
        testsupport::setVariable("TORVEL_DB_PORT", c.portAtStart);
        const size_t pausesBefore = DatabasePauses::pauses().size();
        static size_t lostAt;
        lostAt = c.lostAtPause ? pausesBefore + c.lostAtPause : 0;
        DatabasePauses::hook = [](size_t count) {
            if (count == lostAt)
                testsupport::setVariable("TORVEL_DB_PORT", refused.c_str());
        };
        torvelstartuphandler handler;
        EXPECT_EQ(handler.runHandler(), c.code);
        EXPECT_EQ(DatabasePauses::pauses().size() - pausesBefore, c.pausesExpected);
        EXPECT_EQ(steps(), c.steps);
        EXPECT_TRUE(fileExists(at("admin/repository/id")));
        EXPECT_TRUE(fileExists(at("admin/bin64/hovrek.exe")));
    }
    EXPECT_NE(readFile(at("data/var/maintenance/status.json")).find("\"progress\" : 2,"), std::string::npos);
}

// Under the service standard error goes nowhere: the text of an escaped failure reaches the log
// file and the event log as well.
TEST_F(StartupSequenceTest, FailureThatEscapesTheStepsEndsWith20AndIsWrittenEverywhere)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    setSwitches(true, true, true);
    // The database check's pause lies outside the check's own frame.
    DatabasePauses::hook = [](size_t) {
        throw vexception(L"database check interrupted", THROW_SITE("DatabasePauses::record", 1));
    };
    torvelstartuphandler handler;
    testing::internal::CaptureStderr();
    EXPECT_EQ(handler.runHandler(), 20);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(steps(), "");
    const std::string expected =
        "database check interrupted\n   at (DatabasePauses::record line 1)\n"
        "   at Failed to launch torvelstartuphandler -run."
        "(`anonymous-namespace'::torvelstartuphandler::runHandler line 227)";
    EXPECT_EQ(err, expected);
    EXPECT_NE(panel.logText().find(wstr(expected, CP_UTF8)), std::wstring::npos);
    EXPECT_NE(apptest::eventLogText().find("Failed to launch torvelstartuphandler -run."), std::string::npos);
    EXPECT_FALSE(fileExists(at("data/var/maintenance/status.json")));
}

// The helper is a real program here, so that its processes can be found and ended: a copy of
// the child helper that another process still runs, and that can no longer be started itself.
TEST_F(StartupSequenceTest, FailedHelperIsEndedItsKeysRemovedOneByOneAndItselfRemoved)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    setSwitches(false, false, false);
    const std::string helper = at("admin/bin64/hovrek.exe");
    fs::remove(helper);
    fs::copy_file(CHILD_HELPER_PATH, helper);
    testsupport::RunningProgram running = testsupport::startProgram(helper, {"sleep", "30000"});
    ASSERT_NE(running.process, 0);
    fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write);

    torvelstartuphandler handler;
    EXPECT_EQ(handler.runHandler(), 0);
    EXPECT_NE(testsupport::waitProgram(running), 0);

    EXPECT_FALSE(fileExists(helper));
    EXPECT_FALSE(fileExists(at("admin/repository/keys/a.key")));
    EXPECT_FALSE(fileExists(at("admin/repository/keys/b.key")));
    // Only the files of the key directory itself.
    EXPECT_TRUE(fs::is_directory(at("admin/repository/keys/old")));
    EXPECT_TRUE(fileExists(at("admin/repository/id")));
    const std::wstring keys = winAt(L"admin\\repository\\keys");
    for (const wchar_t* key : {L"a.key", L"b.key"})
        EXPECT_EQ(linesWith(LogManager::Info, L"Remove key file: " + keys + L"\\" + key), 1u) << narrow(key);
    EXPECT_EQ(linesWith(LogManager::Info, L"Try to kill: " + winAt(L"admin\\bin64\\hovrek.exe")), 1u);
    EXPECT_EQ(linesWith(LogManager::Error, L""), 1u);
    EXPECT_NE(firstWith(LogManager::Error, L"Execute hovrek").find(L"hovrek"), std::wstring::npos);
    EXPECT_EQ(linesWith(LogManager::Info, L"Hovrek was executed successfully."), 0u);
    // The sequence went on to the restart script.
    EXPECT_EQ(linesWith(LogManager::Info, L"Restart script is not found"), 1u);
}

// The clean-ups of the repository (its identity on a cloned start, its keys after a failed helper)
// run with every right: a link at the key folder, inside it or at the repository itself that
// leads outside the panel loses at most itself, never what it points at.
TEST_F(StartupSequenceTest, RepositoryCleanUpsRemoveLinksAndNeverWhatTheyPointAt)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    writeFile(at("fail"), "hovrek\n");
    // Outside the panel, laid out like a repository.
    testsupport::TempDir outside;
    const std::string out = outside.path();
    for (const char* file : {"id", "keys/a.key", "keys/b.key", "folder/c.key"}) {
        fs::create_directories(fs::path(out + "/" + file).parent_path());
        writeFile(out + "/" + file, "outside\n");
    }
    const auto outsideTree = [&] {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(out))
            files.push_back(entry.path().string() +
                            (entry.is_regular_file() ? "=" + readFile(entry.path().string()) : ""));
        std::sort(files.begin(), files.end());
        return files;
    };
    const std::vector<std::string> untouched = outsideTree();
    const std::string repository = at("admin/repository");
    const std::string keys = repository + "/keys";
    const auto freshKeys = [&] {
        fs::remove_all(keys);
        fs::create_directories(keys);
        writeFile(keys + "/own.key", "secret\n");
    };
    const std::wstring keyFolderWarning = L"The key folder '" + winAt(L"admin\\repository\\keys") + L"' is a link";
    const std::wstring repositoryWarning = L"'" + winAt(L"admin\\repository") + L"' is a link or junction";
    const struct {
        const char* what;
        bool cloning;
        std::function<void(std::error_code&)> plant;
        std::function<bool()> linkAsExpected;
        size_t keyFolderWarnings;
        size_t repositoryWarnings;
    } cases[] = {
        {"key folder is a link", false,
         [&](std::error_code& error) {
             fs::remove_all(keys);
             fs::create_directory_symlink(out + "/keys", keys, error);
         },
         [&] { return !fs::exists(fs::symlink_status(keys)); }, 1, 0},
        {"a key is a link to a file", false,
         [&](std::error_code& error) {
             freshKeys();
             fs::create_symlink(out + "/keys/a.key", keys + "/link.key", error);
         },
         [&] { return fs::is_empty(keys); }, 0, 0},
        {"a key is a link to a folder", false,
         [&](std::error_code& error) {
             freshKeys();
             fs::create_directory_symlink(out + "/folder", keys + "/folder", error);
         },
         [&] { return fs::is_empty(keys); }, 0, 0},
        // Both clean-ups meet the link: the identity's on the cloned start, the keys' after the helper.
        {"repository is a link", true,
         [&](std::error_code& error) {
             fs::remove_all(repository);
             fs::create_directory_symlink(out, repository, error);
         },
         [&] { return fs::is_symlink(repository); }, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setSwitches(c.cloning, false, false);
        writeProgram(at("admin/bin64/hovrek.exe"), toolScript(root(), "hovrek"));
        std::error_code error;
        c.plant(error);
        if (error && testsupport::underWine())
            GTEST_SKIP() << "Wine cannot make symbolic links here";
        ASSERT_FALSE(error) << error.message();
        const size_t keyFolderWarnings = linesWith(LogManager::Warning, keyFolderWarning);
        const size_t repositoryWarnings = linesWith(LogManager::Warning, repositoryWarning);

        torvelstartuphandler handler;
        EXPECT_EQ(handler.runHandler(), 0);

        EXPECT_EQ(outsideTree(), untouched);
        EXPECT_TRUE(c.linkAsExpected());
        EXPECT_EQ(linesWith(LogManager::Warning, keyFolderWarning) - keyFolderWarnings, c.keyFolderWarnings);
        EXPECT_EQ(linesWith(LogManager::Warning, repositoryWarning) - repositoryWarnings, c.repositoryWarnings);
        EXPECT_FALSE(fileExists(at("admin/bin64/hovrek.exe")));
    }
}

// The -run command around the sequence: the start flag and the cloning report, which goes to the
// receiver named by the report address override.
class RunCommandTest : public StartupSequenceTest {
protected:
    void SetUp() override
    {
        StartupSequenceTest::SetUp();
        reporttest::certificates();
    }

    void pointReportAt(const reporttest::HttpsReceiver& receiver)
    {
        testsupport::setVariable("TORVEL_REPORT_UPDATE_URL", receiver.url().c_str());
    }
};

TEST_F(RunCommandTest, StartFlagLivesForTheRunAndWithoutCloningNothingIsReported)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    reporttest::HttpsReceiver receiver;
    pointReportAt(receiver);
    setSwitches(false, false, true);
    fs::remove(at("admin/bin64/hovrek.exe"));
    testsupport::TempDir place;
    const std::wstring installer = L"SOFTWARE\\Torvel\\Installer";
    const struct {
        const char* name;
        // The home directory's value below the place, none for no value; the flag lies in the
        // temporary directory unless the value names a directory.
        const char* home;
        std::string flagDirectory;
    } cases[] = {
        {"no home directory", nullptr, place.path() + "/temp"},
        {"empty home directory", "", place.path() + "/temp"},
        // The home directory is made, parents and all.
        {"home directory", "home\\torvel", place.path() + "/home/torvel"},
    };
    testsupport::setVariable("TMP", narrow(place.winPath() + L"\\temp").c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home)
            registry(HKEY_LOCAL_MACHINE, installer, KEY_ALL_ACCESS | KEY_WOW64_64KEY, false)
                .set(L"HOMEDIR", (*c.home ? place.winPath() + L"\\" + wstr(c.home, CP_UTF8) : L"").c_str());
        const std::string flag = c.flagDirectory + "/torvel-report-cloning.flag";
        testsupport::setVariable("FLAG_TO_WATCH", flag.c_str());
        fs::remove(at("steps.log"));
        torvelstartuphandler handler;
        EXPECT_EQ(handler.run(), 0);
        EXPECT_EQ(steps(), "action remap-ips - flag\n");
        EXPECT_FALSE(fileExists(flag));
        EXPECT_TRUE(fs::is_directory(c.flagDirectory));
    }
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_EQ(linesWith(LogManager::Error, L""), 0u) << narrow(firstWith(LogManager::Error, L""));
}

TEST_F(RunCommandTest, ClonedStartReportsTheSequencesCodeWhichStaysTheExitCode)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    setSwitches(true, false, false);
    static std::string refused;
    refused = std::to_string(refusedPort());
    testsupport::setVariable("TORVEL_DB_HOST", "127.0.0.1");
    testsupport::setVariable("TORVEL_DB_SOCK", nullptr);
    testsupport::setVariable("TORVEL_DB_PORT", std::to_string(settings().port).c_str());
    // The database goes away after the root reset, so the sequence ends with 12.
    DatabasePauses::hook = [](size_t count) {
        if (count == 2)
            testsupport::setVariable("TORVEL_DB_PORT", refused.c_str());
    };
    testsupport::TempDir home;
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvel\\Installer", KEY_ALL_ACCESS | KEY_WOW64_64KEY, false)
        .set(L"HOMEDIR", home.winPath().c_str());

    reporttest::HttpsReceiver receiver({500, "overloaded"});
    pointReportAt(receiver);
    torvelstartuphandler handler;
    EXPECT_EQ(handler.run(), 12);
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/report/v1/clone/error");
    EXPECT_NE(requests[0].body.find("\"rc\":12"), std::string::npos) << requests[0].body;
    // The report's failure is logged and changes nothing else.
    EXPECT_NE(firstWith(LogManager::Error, L"Do reportupdate to report cloning").find(L"HTTP status 500"),
              std::wstring::npos);
    EXPECT_FALSE(fileExists(home.path() + "/torvel-report-cloning.flag"));

    // A home directory that cannot be made: no flag, so no report, and the sequence still runs.
    writeFile(home.path() + "/file", "");
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvel\\Installer", KEY_ALL_ACCESS | KEY_WOW64_64KEY, false)
        .set(L"HOMEDIR", (home.winPath() + L"\\file\\torvel").c_str());
    testsupport::setVariable("TORVEL_DB_PORT", std::to_string(settings().port).c_str());
    const size_t pausesBefore = DatabasePauses::pauses().size();
    static size_t lostAt;
    lostAt = pausesBefore + 2;
    DatabasePauses::hook = [](size_t count) {
        if (count == lostAt)
            testsupport::setVariable("TORVEL_DB_PORT", refused.c_str());
    };
    torvelstartuphandler again;
    EXPECT_EQ(again.run(), 12);
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(linesWith(LogManager::Error, L"Set up reportupdate to report cloning"), 1u);
}

// Every file that -run writes, replaces, renames or removes below the panel's folders, in the
// program's folder and in the start flag's folder, with a link planted at each folder on its way,
// a symbolic link at the file and a hard link at the file: nothing outside changes. A link on the
// way, or at a name that is written into, is refused with a Warning that names it; at a name that
// is removed or renamed, the link goes as a link and a second name as a name.
TEST_F(RunCommandTest, NoLinkPlantedOnAWrittenPathLetsTheRunChangeAnythingOutside)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(panelAnswers());
    reporttest::HttpsReceiver receiver;
    pointReportAt(receiver);
    const fs::path system = fs::path(machine.path()) / "drive_c" / "Windows" / "system32";
    fs::create_directories(system);
    fs::copy_file(SHELL_STUB_PATH, system / "cmd.exe");
    testsupport::TempDir place;
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvel\\Installer", KEY_ALL_ACCESS | KEY_WOW64_64KEY, false)
        .set(L"HOMEDIR", (place.winPath() + L"\\home").c_str());
    writeFile(at("fail"), "hovrek\n");

    // Outside: what a link leads to, laid out as the panel's folders are, with a read-only file.
    testsupport::TempDir outside;
    const std::string out = outside.path();
    const auto freshOutside = [&] {
        fs::remove_all(out);
        const std::pair<const char*, std::string> files[] = {
            {"var/maintenance/status.json", "outside\n"},
            {"var/maintenance/status.json.tmp", "outside\n"},
            {"admin/repository/id", "outside\n"},
            {"admin/repository/keys/a.key", "outside\n"},
            {"admin/bin64/hovrek.exe", toolScript(root(), "hovrek")},
            {"cloning_script.ps1", "Add-Content ran.txt outside\n"},
            {"cloning_script.ps1.bak", "outside\n"},
            {"file", "outside\n"},
        };
        for (const auto& [relative, content] : files) {
            fs::create_directories(fs::path(out + "/" + relative).parent_path());
            writeProgram(out + "/" + relative, content);
        }
        fs::permissions(out + "/admin/repository/keys/a.key",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
    const auto outsideTree = [&] {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            const fs::file_status status = entry.symlink_status();
            std::string line = entry.path().string() + " " + std::to_string(static_cast<int>(status.type())) + " " +
                               std::to_string(static_cast<int>(status.permissions())) + " " +
                               std::to_string(entry.last_write_time().time_since_epoch().count());
            if (entry.is_regular_file())
                line += "=" + readFile(entry.path().string());
            entries.push_back(line);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    // The panel's own files as a cloned start finds them; the helper fails, so its recovery runs.
    const std::string program = place.path() + "/program";
    const auto freshPanel = [&] {
        for (const char* folder : {"data/var", "admin/repository", "admin/bin64"})
            fs::remove_all(at(folder));
        fs::remove_all(place.path());
        fs::create_directories(at("data/var/maintenance"));
        fs::create_directories(at("admin/repository/keys"));
        writeFile(at("admin/repository/id"), "source-server\n");
        writeFile(at("admin/repository/keys/a.key"), "secret\n");
        fs::create_directories(at("admin/bin64"));
        writeProgram(at("admin/bin64/hovrek.exe"), toolScript(root(), "hovrek"));
        fs::create_directories(program);
        writeFile(program + "/cloning_script.ps1", "Add-Content ran.txt cloning\n");
        fs::create_directories(place.path() + "/home");
    };

    // A deduplicated entry is a reparse point but no link: it is no reason to refuse anything.
    enum Kind { FolderLink, FileLink, HardLink, Deduplicated };
    enum Base { Panel, Place };
    // What stands at the name after the run: the planted entry, nothing, or a file of the run's own.
    enum After { Stays, Gone, Replaced };
    const struct {
        Kind kind;
        Base base;
        const char* at;
        // Below the outside folder.
        const char* target;
        bool warned;
        After after;
    } cases[] = {
        {FolderLink, Panel, "data/var", "var", true, Stays},
        {FolderLink, Panel, "data/var/maintenance", "var/maintenance", true, Stays},
        {FileLink, Panel, "data/var/maintenance/status.json", "file", false, Gone},
        {HardLink, Panel, "data/var/maintenance/status.json", "file", false, Gone},
        {FileLink, Panel, "data/var/maintenance/status.json.tmp", "file", true, Stays},
        {HardLink, Panel, "data/var/maintenance/status.json.tmp", "file", true, Stays},
        {FolderLink, Panel, "admin", "admin", true, Stays},
        {FolderLink, Panel, "admin/repository", "admin/repository", true, Stays},
        {FileLink, Panel, "admin/repository/id", "file", false, Gone},
        {HardLink, Panel, "admin/repository/id", "file", true, Gone},
        {FolderLink, Panel, "admin/repository/keys", "admin/repository/keys", true, Gone},
        // Read-only, and never taken over: the name cannot go.
        {HardLink, Panel, "admin/repository/keys/a.key", "admin/repository/keys/a.key", true, Stays},
        {FolderLink, Panel, "admin/bin64", "admin/bin64", true, Stays},
        {FileLink, Panel, "admin/bin64/hovrek.exe", "admin/bin64/hovrek.exe", false, Gone},
        {HardLink, Panel, "admin/bin64/hovrek.exe", "admin/bin64/hovrek.exe", true, Gone},
        {FileLink, Place, "program/cloning_script.ps1", "cloning_script.ps1", false, Gone},
        {HardLink, Place, "program/cloning_script.ps1", "cloning_script.ps1", false, Gone},
        {FileLink, Place, "program/cloning_script.ps1.bak", "cloning_script.ps1.bak", false, Replaced},
        {HardLink, Place, "program/cloning_script.ps1.bak", "cloning_script.ps1.bak", false, Replaced},
        {FileLink, Place, "home/torvel-report-cloning.flag", "file", true, Gone},
        {HardLink, Place, "home/torvel-report-cloning.flag", "file", true, Gone},
        {Deduplicated, Panel, "data/var", "", false, Stays},
        {Deduplicated, Panel, "admin", "", false, Stays},
        {Deduplicated, Panel, "admin/bin64/hovrek.exe", "", false, Gone},
    };
    const char* const kinds[] = {"a folder link at ", "a file link at ", "a hard link at ", "deduplicated: "};
    for (const auto& c : cases) {
        SCOPED_TRACE(kinds[c.kind] + std::string(c.at));
        setSwitches(true, true, false);
        freshPanel();
        freshOutside();
        const std::vector<std::string> untouched = outsideTree();
        const std::string link = (c.base == Panel ? root() : place.path()) + "/" + c.at;
        std::wstring winLink =
            (c.base == Panel ? panel.dir().winPath() : place.winPath()) + L"\\" + wstr(c.at, CP_UTF8);
        std::replace(winLink.begin(), winLink.end(), L'/', L'\\');
        // What stands at the name steps aside for the link and comes back after the run.
        const std::string aside = link + ".aside";
        const std::string target = out + "/" + c.target;
        if (c.kind == Deduplicated) {
            ASSERT_TRUE(testsupport::markDeduplicated(winLink));
        } else {
            if (!fs::exists(fs::symlink_status(link)))
                writeFile(link, "");
            fs::rename(link, aside);
            if (c.kind == FolderLink)
                fs::create_directory_symlink(target, link);
            else if (c.kind == FileLink)
                fs::create_symlink(target, link);
            else
                fs::create_hard_link(target, link);
        }
        // Names the link, or the file with another name.
        const std::wstring warning = L"'" + winLink + (c.kind == HardLink ? L"' has another name" : L"' is a link");
        const size_t warnings = linesWith(LogManager::Warning, warning);
        const size_t ran = linesWith(LogManager::Info, L"Cloning script was executed successfully");

        torvelstartuphandler handler;
        handler.moduleDirectory = place.winPath() + L"\\program";
        handler.cloningScriptPath = handler.moduleDirectory + L"\\cloning_script.ps1";
        EXPECT_EQ(handler.run(), 0);

        EXPECT_EQ(outsideTree(), untouched);
        EXPECT_EQ(linesWith(LogManager::Warning, warning) > warnings, c.warned)
            << narrow(firstWith(LogManager::Warning, L""));
        // The script ran and went to its backup, whatever stood at either name.
        EXPECT_EQ(linesWith(LogManager::Info, L"Cloning script was executed successfully"), ran + 1);
        const fs::file_status now = fs::symlink_status(link);
        if (c.after == Stays && c.kind == Deduplicated) {
            EXPECT_TRUE(fs::is_directory(now));
        } else if (c.after == Stays) {
            EXPECT_TRUE(c.kind == HardLink ? fs::exists(now) && fs::equivalent(link, target) : fs::is_symlink(now));
        } else if (c.after == Gone) {
            EXPECT_FALSE(fs::exists(now));
        } else {
            EXPECT_TRUE(fs::is_regular_file(now) && !fs::equivalent(link, target));
        }
        // The key clean-up removes what stood aside in the key folder.
        if (c.kind != Deduplicated)
            fs::remove(link);
        if (fs::exists(fs::symlink_status(aside)))
            fs::rename(aside, link);
    }
}

}  // namespace
