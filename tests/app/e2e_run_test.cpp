// The program's main job as the service starts it at a server's start: the real program in a
// sandbox machine with the panel's stand-ins, a panel database on the private server and the
// report receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <json/json.h>

#include "core/format.h"
#include "e2e_fixture.h"
#include "machine_version.h"
#include "support/checks.h"

namespace {

using e2e::ServerStart;
using e2e::ToolRun;
using e2e::windowsPath;
namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

bool has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Where each text first stands in the log; npos when it is missing.
std::vector<size_t> positions(const std::wstring& log, const std::vector<std::wstring>& texts)
{
    std::vector<size_t> found;
    for (const auto& text : texts)
        found.push_back(log.find(text));
    return found;
}

bool inOrder(const std::vector<size_t>& found)
{
    return std::find(found.begin(), found.end(), std::wstring::npos) == found.end() &&
           std::is_sorted(found.begin(), found.end());
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        ADD_FAILURE() << "not JSON: " << text;
    return value;
}

class MainJob : public ServerStart {
protected:
    // The one report the receiver got: its target and its result code.
    std::pair<std::string, int64_t> report() const
    {
        const auto requests = receiver->requests();
        if (requests.size() != 1) {
            ADD_FAILURE() << requests.size() << " reports arrived";
            return {};
        }
        const Json::Value body = parseJson(requests[0].body);
        EXPECT_EQ(body["guid"].asString(), "5a0c-admin-guid");
        return {requests[0].target, body["rc"].asInt64()};
    }

    // The report's operating-system record: "name version arch".
    std::string reportedOs() const
    {
        const auto requests = receiver->requests();
        if (requests.empty())
            return {};
        const Json::Value os = parseJson(requests[0].body)["os"];
        return os["name"].asString() + " " + os["version"].asString() + " " + os["arch"].asString();
    }

    void cloningServer()
    {
        setMisc({{"vps_cloning_mode", "true"},
                 {"vps_cloning_maintenance_mode", "true"},
                 {"ip_auto_remap", "true"},
                 {"vps_cloning_reset_init_conf", "true"}});
    }

    std::vector<ToolRun> everyCloningRun() const
    {
        std::vector<ToolRun> expected;
        for (const auto& [percent, action] : e2e::cloningActions())
            expected.push_back({"cloning_actions.php", "--do " + action, std::to_string(percent)});
        expected.push_back({"script.php", "-f CheckForUpdates,InstallUpdates", "50"});
        return expected;
    }

    fs::path repository() const { return root() / "admin" / "repository"; }

    // Progress values a reader saw: some, each a step of the cloning, never going back.
    static void expectStepsInOrder(const std::vector<unsigned>& seen)
    {
        EXPECT_FALSE(seen.empty());
        EXPECT_TRUE(
            std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<unsigned>()) == seen.end() &&
            std::includes(e2e::cloningProgress().begin(), e2e::cloningProgress().end(), seen.begin(), seen.end()))
            << ::testing::PrintToString(seen);
    }

    // A file a user script wrote beside the program, with line ends as Linux writes them:
    // PowerShell on Windows ends its lines with CR LF.
    std::string scriptOutput(const std::string& name) const
    {
        std::string text = apptest::readFile((programDir() / name).string());
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }
};

TEST_F(MainJob, OrdinaryRestartRemapsAddressesAndRunsTheRestartScript)
{
    // The maintenance switch alone publishes nothing: only a cloning does.
    setMisc({{"ip_auto_remap", "true"}, {"vps_cloning_mode", "false"}, {"vps_cloning_maintenance_mode", "true"}});
    userScript("restart_script.ps1", "Add-Content restarted.txt yes\n");
    userScript("cloning_script.ps1", "Add-Content cloned.txt yes\n");
    const auto before = misc();

    const auto run = runProgram({"-run", "ignored"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    EXPECT_EQ(toolRuns(), (std::vector<ToolRun>{{"cloning_actions.php", "--do remap-ips", "-"}}));
    EXPECT_EQ(scriptOutput("restarted.txt"), "yes\n") << narrow(log());
    EXPECT_TRUE(fs::exists(programDir() / "restart_script.ps1"));
    EXPECT_FALSE(fs::exists(programDir() / "cloned.txt"));
    EXPECT_TRUE(inOrder(
        positions(log(), {L"System restart actions started.", L"Cloning action was executed successfully: remap-ips",
                          L"System restart actions finished.", L"Restart script was executed successfully: '"})))
        << narrow(log());
    // Nothing of a cloning happens.
    EXPECT_FALSE(fs::exists(statusFile()));
    EXPECT_TRUE(utilityRuns("quillmar_adm.exe").empty());
    EXPECT_TRUE(fs::exists(repository() / "id"));
    EXPECT_FALSE(has(panelServiceRequests(), "recreateLockManagerMutex -"));
    EXPECT_EQ(misc(), before);
    EXPECT_EQ(log().find(L"Cloning started."), std::wstring::npos);
    // No report; the start flag was made in HOMEDIR, which the run created, and went again.
    EXPECT_TRUE(receiver->requests().empty());
    EXPECT_TRUE(fs::is_directory(flagFile().parent_path()));
    EXPECT_FALSE(fs::exists(flagFile()));
}

TEST_F(MainJob, ClonedServerRunsEveryStepInOrderAndReportsIt)
{
    // A Windows Server 2019 with the desktop: the program is told 10.0 only through its manifest.
    reporttest::MachineVersion version(reporttest::kServer2019);
    for (const wchar_t* level : {L"ServerCore", L"Server-Gui-Mgmt", L"Server-Gui-Shell"})
        version.setServerLevel(level, 1);
    cloningServer();
    installUtility("bin64", "hovrek.exe", "");
    userScript("cloning_script.ps1",
               "Add-Content cloned.txt yes\nCopy-Item " + windowsPath(statusFile()) + " saw.json\n");
    userScript("restart_script.ps1", "Add-Content restarted.txt yes\n");
    e2e::StatusWatcher watcher(statusFile());

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // Each panel tool ran once, in order, while the status file showed its step.
    EXPECT_EQ(toolRuns(), everyCloningRun());
    EXPECT_EQ(utilityRuns("quillmar_adm.exe"), Lines{"--inject-root"});
    EXPECT_EQ(utilitySaw("quillmar_adm.exe"), "2");
    EXPECT_EQ(utilityRuns("hovrek.exe"), Lines{windowsPath(repository())});
    EXPECT_EQ(utilitySaw("hovrek.exe"), "48");
    EXPECT_NE(apptest::readFile((programDir() / "saw.json").string()).find("\t\"progress\" : 75,\n"),
              std::string::npos);
    const auto asked = panelServiceRequests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "recreateLockManagerMutex -"), 1);
    // What the file showed, as fast as it could be followed, never went back or off the list.
    expectStepsInOrder(watcher.progress());

    // At 100 the file went and the maintenance state was closed.
    EXPECT_FALSE(fs::exists(statusFile()));
    const auto values = misc();
    EXPECT_EQ(values.count("vps_cloning_maintenance_mode"), 0u);
    EXPECT_EQ(values.at("vps_cloning_reset_init_conf"), "false");
    EXPECT_EQ(values.at("vps_cloning_mode"), "true");

    // The repository identity and the helper went; the keys stay after a helper that succeeded.
    EXPECT_FALSE(fs::exists(repository() / "id"));
    EXPECT_FALSE(fs::exists(root() / "admin" / "bin64" / "hovrek.exe"));
    EXPECT_TRUE(fs::exists(repository() / "keys" / "one.key"));
    // The cloning script ran once and was moved aside; the restart script did not run.
    EXPECT_EQ(scriptOutput("cloned.txt"), "yes\n");
    EXPECT_FALSE(fs::exists(programDir() / "cloning_script.ps1"));
    EXPECT_TRUE(fs::exists(programDir() / "cloning_script.ps1.bak"));
    EXPECT_FALSE(fs::exists(programDir() / "restarted.txt"));

    EXPECT_EQ(report(), std::make_pair(std::string("/report/v1/clone/ok"), int64_t{0}));
    EXPECT_EQ(reportedOs(), "Windows-server 10.0.17763 x86_64");
    EXPECT_FALSE(fs::exists(flagFile()));
    EXPECT_TRUE(
        inOrder(positions(log(), {L"Cloning started.", L"Cloning action was executed successfully: update-master-key",
                                  L"Cloning action was executed successfully: complete-event",
                                  L"Hovrek was executed successfully.", L"Check for updates was executed successfully.",
                                  L"Cloning script was executed successfully: '", L"Cloning finished."})))
        << narrow(log());
    EXPECT_EQ(log().find(L"System restart actions started."), std::wstring::npos);
}

// How a panel page reads the status file: the share modes it opens it with in turn, how long it
// holds it open, and whether every update can land while it polls.
struct PanelReader {
    const char* name;
    std::vector<DWORD> shares;
    unsigned holdMilliseconds;
    bool everyUpdateLands;
};

std::ostream& operator<<(std::ostream& out, const PanelReader& reader) { return out << reader.name; }

class PanelPolling : public MainJob, public ::testing::WithParamInterface<PanelReader> {};

// The panel polls the status file during the cloning and holds it open each time for a while, then
// waits 100 ms: Windows refuses to replace or delete a file that is open.
TEST_P(PanelPolling, StatusFileShowsTheStepsAndGoesAtTheEnd)
{
    const PanelReader& reader = GetParam();
    cloningServer();
    installUtility("bin64", "hovrek.exe", "");
    userScript("cloning_script.ps1", "Copy-Item " + windowsPath(statusFile()) + " saw.json\n");

    apptest::ProgramRun run;
    std::vector<unsigned> seen;
    {
        e2e::StatusWatcher panelPage(statusFile(), reader.holdMilliseconds, 100, reader.shares);
        run = runProgram({"-run"});
        seen = panelPage.progress();
    }
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Every tool ran, in order; what the file showed each of them counts only when every update landed.
    auto runs = toolRuns();
    auto expected = everyCloningRun();
    if (!reader.everyUpdateLands)
        for (auto* list : {&runs, &expected})
            for (auto& tool : *list)
                tool.progress.clear();
    EXPECT_EQ(runs, expected);
    expectStepsInOrder(seen);
    if (reader.everyUpdateLands) {
        EXPECT_TRUE(logLinesWith(L"Update maintenance status").empty()) << narrow(log());
        EXPECT_EQ(utilitySaw("quillmar_adm.exe"), "2");
        EXPECT_EQ(utilitySaw("hovrek.exe"), "48");
        EXPECT_NE(apptest::readFile((programDir() / "saw.json").string()).find("\t\"progress\" : 75,\n"),
                  std::string::npos);
    }
    // At 100 the file went and the maintenance state was closed, however long the reader held it.
    EXPECT_FALSE(fs::exists(statusFile()));
    const auto values = misc();
    EXPECT_EQ(values.count("vps_cloning_maintenance_mode"), 0u);
    EXPECT_EQ(values.at("vps_cloning_reset_init_conf"), "false");
    EXPECT_EQ(report(), std::make_pair(std::string("/report/v1/clone/ok"), int64_t{0}));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, PanelPolling,
    ::testing::Values(
        // Sharing writing hides a replace that gives up too early: the update then lands in place.
        PanelReader{"SharesWriting",
                    {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE},
                    100,
                    true},
        // Only the replace's own retries get past a reader that shares reading only.
        PanelReader{"SharesReadingOnly", {FILE_SHARE_READ}, 300, true},
        // Holding longer than an update retries: updates fail, but the removal waits it out.
        PanelReader{"SlowAndSharesReadingOnly", {FILE_SHARE_READ}, 700, false}),
    [](const ::testing::TestParamInfo<PanelReader>& info) { return std::string(info.param.name); });

// Someone who can write to the data folder planted a link under the name of the file that each
// update writes beside status.json: the program never writes through it, nor removes it; each
// update fails as a logged step and the cloning goes on.
TEST_F(MainJob, LinkPlantedBesideTheStatusFileIsNotWrittenThrough)
{
    const fs::path outside = fs::path(place.path()) / "outside.txt";
    const fs::path planted = statusFile().string() + ".tmp";
    apptest::writeFile(outside.string(), "outside\n");
    if (!e2e::makeFileLink(planted, outside))
        GTEST_SKIP() << "no symbolic link can be made here: Wine 8 answers CreateSymbolicLinkW without making one";
    cloningServer();

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(apptest::readFile(outside.string()), "outside\n");
    EXPECT_FALSE(logLinesWith(L"is not written: a link or a second name stands on its way").empty()) << narrow(log());
    // Every tool still runs, in order; as no update landed, none of them saw a status file.
    std::vector<ToolRun> expected = everyCloningRun();
    for (ToolRun& tool : expected)
        tool.progress = "-";
    EXPECT_EQ(toolRuns(), expected);
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_FALSE(fs::exists(statusFile()));
}

// A second name planted at each file a cloned start writes, renames or removes (hard links, which
// Wine makes too): every such file outside keeps its content, its time and its read-only state. A
// name that is written into is refused and stays; a name that is removed or renamed goes as a
// name, unless the file is read-only (never taken over: it stays); a Warning names each but the
// renamed ones.
TEST_F(MainJob, HardLinksPlantedOnTheWrittenPathsChangeNothingOutside)
{
    const fs::path helper = root() / "admin" / "bin64" / "hovrek.exe";
    installUtility("bin64", "hovrek.exe", "exit 3\n");
    userScript("cloning_script.ps1", "Add-Content cloned.txt yes\n");
    fs::create_directories(flagFile().parent_path());
    const fs::path outside = fs::path(place.path()) / "outside";
    fs::create_directories(outside);
    enum After { Stays, Gone, Replaced };
    const struct {
        fs::path name;
        bool readOnly;
        After after;
        bool warned;
    } planted[] = {
        {fs::path(statusFile().string() + ".tmp"), false, Stays, true},
        {statusFile(), false, Gone, true},
        {repository() / "id", true, Stays, true},
        {repository() / "keys" / "one.key", false, Gone, true},
        {helper, false, Gone, true},
        {programDir() / "cloning_script.ps1.bak", false, Replaced, false},
        {flagFile(), false, Gone, true},
    };
    struct Kept {
        fs::path file;
        std::string content;
        fs::file_time_type time;
        bool readOnly;
    };
    std::vector<Kept> kept;
    int n = 0;
    for (const auto& p : planted) {
        const fs::path file = outside / std::to_string(n++);
        if (fs::exists(p.name))
            fs::rename(p.name, file);
        else
            apptest::writeFile(file.string(), "outside\n");
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
        if (p.readOnly)
            fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        fs::create_hard_link(file, p.name);
        kept.push_back({file, apptest::readFile(file.string()), fs::last_write_time(file), p.readOnly});
    }
    cloningServer();

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;

    for (const Kept& file : kept) {
        SCOPED_TRACE(file.file.string());
        EXPECT_EQ(apptest::readFile(file.file.string()), file.content);
        EXPECT_EQ(fs::last_write_time(file.file), file.time);
        EXPECT_EQ(fs::status(file.file).permissions() & fs::perms::owner_write,
                  file.readOnly ? fs::perms::none : fs::perms::owner_write);
    }
    const std::wstring text = log();
    for (size_t i = 0; i < std::size(planted); ++i) {
        const auto& p = planted[i];
        SCOPED_TRACE(p.name.string());
        if (p.after == Gone)
            EXPECT_FALSE(fs::exists(p.name));
        else
            EXPECT_EQ(fs::equivalent(p.name, kept[i].file), p.after == Stays);
        EXPECT_EQ(text.find(L"'" + wstr(windowsPath(p.name), CP_UTF8) + L"' has another name") != std::wstring::npos,
                  p.warned)
            << narrow(text);
    }
    // The script ran once and went to its backup over the name.
    EXPECT_EQ(scriptOutput("cloned.txt"), "yes\n");
    EXPECT_FALSE(fs::exists(programDir() / "cloning_script.ps1"));
    EXPECT_NE(text.find(L"Cloning script was executed successfully"), std::wstring::npos);
    // The flag was not this run's: nothing is reported.
    EXPECT_TRUE(receiver->requests().empty());
}

TEST_F(MainJob, FailingStepsAreLoggedAndTheSequenceGoesOn)
{
    cloningServer();
    scriptSettings(
        "[exit]\nreset-passwords = 3\nupdate = 2\n"
        "[output]\nreset-passwords = PHP Fatal error: vault locked\nupdate = no update server\n");
    installUtility("bin", "quillmar_adm.exe", "stderr root account locked\nexit 4\n");
    userScript("cloning_script.ps1", "Write-Error script broke\nexit 6\n");

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;

    // Every action still ran, after the failing one too, and so did the update check.
    EXPECT_EQ(toolRuns(), everyCloningRun());
    const std::wstring text = log();
    for (const wchar_t* failure :
         {L"Reset kvz_root password", L"(Error code 3) at PHP Fatal error: vault locked", L"Execute cloning action",
          L"no update server", L"Check for updates", L"(Error code 6) at script broke", L"Execute cloning script"})
        EXPECT_NE(text.find(failure), std::wstring::npos) << narrow(failure) << "\n" << narrow(text);
    EXPECT_EQ(text.find(L"Cloning action was executed successfully: reset-passwords"), std::wstring::npos);
    EXPECT_EQ(text.find(L"Check for updates was executed successfully."), std::wstring::npos);
    // A failed cloning script stays for the next cloning; the cloning still completes.
    EXPECT_TRUE(fs::exists(programDir() / "cloning_script.ps1"));
    EXPECT_FALSE(fs::exists(programDir() / "cloning_script.ps1.bak"));
    EXPECT_NE(text.find(L"Cloning finished."), std::wstring::npos);
    EXPECT_FALSE(fs::exists(statusFile()));
    EXPECT_EQ(misc().count("vps_cloning_maintenance_mode"), 0u);
    EXPECT_EQ(report(), std::make_pair(std::string("/report/v1/clone/ok"), int64_t{0}));
}

TEST_F(MainJob, HelperThatHangsIsEndedItsKeysRemovedAndTheRunGoesOn)
{
    const fs::path helper = root() / "admin" / "bin64" / "hovrek.exe";
    installUtility("bin64", "hovrek.exe", "sleep 600000\n");
    userScript("restart_script.ps1", "Add-Content restarted.txt yes\n");

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err;

    const auto left = e2e::processesOf(helper);
    EXPECT_TRUE(left.empty()) << "the helper still runs";
    for (int pid : left)
        e2e::endProcess(pid);
    EXPECT_EQ(utilityRuns("hovrek.exe").size(), 1u);
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_FALSE(fs::exists(repository() / "keys" / "one.key"));
    EXPECT_FALSE(fs::exists(repository() / "keys" / "two.key"));
    EXPECT_TRUE(fs::is_directory(repository() / "keys" / "kept"));
    const std::wstring helperPath = wstr(windowsPath(helper), CP_UTF8);
    const std::wstring keys = wstr(windowsPath(repository() / "keys"), CP_UTF8);
    const std::wstring text = log();
    EXPECT_NE(text.find(L"Try to kill: " + helperPath), std::wstring::npos) << narrow(text);
    EXPECT_NE(text.find(L"Remove key file: " + keys + L"\\one.key"), std::wstring::npos);
    EXPECT_NE(text.find(L"Remove key file: " + keys + L"\\two.key"), std::wstring::npos);
    EXPECT_NE(text.find(L"Execute hovrek"), std::wstring::npos);
    EXPECT_EQ(text.find(L"Hovrek was executed successfully."), std::wstring::npos);
    // Not a cloning: the restart script follows.
    EXPECT_EQ(scriptOutput("restarted.txt"), "yes\n");
}

// The readiness checks end the run early, each with its own code.
TEST_F(MainJob, PanelPasswordsMissingEndWithTenBeforeTheDatabase)
{
    cloningServer();
    panelServiceAnswers("getPassword mysql_kvz_root_pwd * error:the password vault is sealed\n");
    installUtility("bin64", "hovrek.exe", "");
    userScript("restart_script.ps1", "Add-Content restarted.txt yes\n");

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(has(panelServiceRequests(), "getString MySQL_DB_PORT"));
    EXPECT_TRUE(toolRuns().empty());
    EXPECT_TRUE(utilityRuns("hovrek.exe").empty());
    EXPECT_FALSE(fs::exists(programDir() / "restarted.txt"));
    EXPECT_TRUE(receiver->requests().empty());
    EXPECT_FALSE(fs::exists(flagFile()));
    EXPECT_NE(log().find(L"End command '"), std::wstring::npos);
    EXPECT_NE(log().find(L"' with code: 10"), std::wstring::npos);
}

TEST_F(MainJob, DatabaseNeverAnsweringEndsWithElevenAndNothingRuns)
{
    if (testsupport::underWine())
        GTEST_SKIP() << "left out for time, not a Wine gap: its 60 refused attempts take two more minutes "
                        "here (the ending-12 scenario covers them under Wine) and Linux runs it";
    cloningServer();
    panelServiceAnswers("getString MySQL_DB_PORT * text:" + std::to_string(apptest::refusedPort()) + "\n");
    installUtility("bin64", "hovrek.exe", "");
    userScript("restart_script.ps1", "Add-Content restarted.txt yes\n");

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 11) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(logLinesWith(L"Check connection to Torvel database").size(), 60u);
    EXPECT_TRUE(toolRuns().empty());
    EXPECT_TRUE(utilityRuns("hovrek.exe").empty());
    EXPECT_FALSE(fs::exists(programDir() / "restarted.txt"));
    // The cloning switch was never read: no report.
    EXPECT_TRUE(receiver->requests().empty());
    EXPECT_FALSE(fs::exists(flagFile()));
}

TEST_F(MainJob, DatabaseGoneAfterTheRootResetEndsWithTwelveAndIsReported)
{
    cloningServer();
    // The first connection reaches the database, every later one a closed port.
    panelServiceAnswers("getString MySQL_DB_PORT 1 text:" + std::to_string(dbtest::server().port) +
                        "\ngetString MySQL_DB_PORT * text:" + std::to_string(apptest::refusedPort()) + "\n");

    const auto run = runProgram({"-run"});
    EXPECT_EQ(run.exitCode, 12) << run.err;
    EXPECT_EQ(utilityRuns("quillmar_adm.exe"), Lines{"--inject-root"});
    EXPECT_TRUE(toolRuns().empty());
    // The file keeps the last progress; the repository identity and the maintenance state stay.
    EXPECT_NE(apptest::readFile(statusFile().string()).find("\t\"progress\" : 2,\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(repository() / "id"));
    EXPECT_EQ(misc().at("vps_cloning_maintenance_mode"), "true");
    // The report carries the code, without the facts the database would have given.
    const auto requests = receiver->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/report/v1/clone/error");
    EXPECT_EQ(parseJson(requests[0].body)["rc"].asInt64(), 12);
    EXPECT_FALSE(fs::exists(flagFile()));
}

}  // namespace
