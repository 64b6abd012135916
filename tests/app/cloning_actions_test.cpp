/*
 * Checks the three kinds of cloning and restart work the startup handler does: panel actions run
 * through PHP, the user's restart script and the user's cloning script. The tests drive a real
 * handler inside a sandboxed machine root and judge it by what the scripts left on disk and by the
 * recorded log lines. Both fixtures repeat the test in a child process: the action tests for fresh
 * per-process state, the user script tests so that the program's own directory is a disposable
 * one. The parent returns early and the child executes the body.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "app/startup_handler.h"
#include "app_fixture.h"
#include "core/log_manager.h"
#include "panel_stub.h"
#include "support/checks.h"
#include "support/links.h"
#include "support/recording_tracer.h"
#include "support/span_tags.h"

namespace {

namespace fs = std::filesystem;
using apptest::fileExists;
using apptest::readFile;
using apptest::writeFile;

using testsupport::narrow;

// Keeps the recorded order, so back() is the latest line of that level and a size taken earlier
// marks where new lines begin.
std::vector<std::wstring> linesAt(const svctest::LogRecorder& logs, LogLevel level)
{
    std::vector<std::wstring> found;
    for (const auto& line : logs.lines())
        if (line.level == level)
            found.push_back(line.text);
    return found;
}

// Matches part of a line, so callers can leave out the varying text around it.
bool contains(const std::vector<std::wstring>& lines, const std::wstring& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::wstring::npos)
            return true;
    return false;
}

// The panel's cloning-actions script: it records each action it gets and fails or warns when the
// action asks for it.
const char* const actionsScript = R"(<?php
$action = $argv[2];
file_put_contents(__DIR__ . '/actions.log', $argv[1] . ' ' . $action . "\n", FILE_APPEND);
if ($action === 'broken-action') { echo "PHP Fatal error: no such action\n"; exit(1); }
if ($action === 'noisy-action') { fwrite(STDERR, "PHP Warning: something odd\n"); }
exit(0);
)";

// Each test runs in a process of its own: the panel-service client and the script path are built
// once per process.
class CloningActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path root = panel.dir().path();
        apptest::installPhpEngine(root.string());
        fs::create_directories(root / "admin" / "qorm" / "scripts");
        // The script writes actions.log into its own directory through __DIR__, which is where
        // recordedActions looks for it.
        writeFile((root / "admin" / "qorm" / "scripts" / "cloning_actions.php").string(), actionsScript);
    }

    std::string recordedActions() const
    {
        const std::string path = panel.dir().path() + "/admin/qorm/scripts/actions.log";
        // A missing log gives an empty string, so a test can compare the result directly even when
        // no action ran.
        return fileExists(path) ? readFile(path) : std::string();
    }
    std::string rootRule(const char* uses = "*") const
    {
        // One line of the stub's rules: the request, its argument, how often the rule applies, and
        // the reply. The default "*" sets no limit, while the retry test writes 1 for a rule that
        // must give way after one request.
        return std::string("getString PRODUCT_ROOT_D ") + uses + " text:" + narrow(panel.dir().winPath()) + "\n";
    }

    // Members are built in this order: the machine root has to be in place before panel, whose
    // constructor writes to the registry.
    testsupport::MachineRoot machine;
    apptest::PanelRoot panel;
    svctest::LogRecorder logs;
};

TEST_F(CloningActionTest, EachActionRunsThePanelScriptAndOnlyFailuresAreErrors)
{
    if (svctest::ranInFreshProcess())
        return;
    // The stub has to be up before the first action, because the handler asks the panel service
    // for PRODUCT_ROOT_D to find the script.
    svctest::PanelStub stub(rootRule());
    torvelstartuphandler handler;
    for (const wchar_t* action : {L"generate-master-key", L"broken-action", L"noisy-action"})
        handler.executeCloningAction(action);
    // The third line also shows that the failure of broken-action does not stop later actions.
    EXPECT_EQ(recordedActions(), "--do generate-master-key\n--do broken-action\n--do noisy-action\n");
    const auto infos = linesAt(logs, LogManager::Info);
    EXPECT_TRUE(contains(infos, L"Cloning action was executed successfully: generate-master-key"));
    EXPECT_TRUE(contains(infos, L"Cloning action was executed successfully: noisy-action"));
    EXPECT_FALSE(contains(infos, L"Cloning action was executed successfully: broken-action"));
    // The failure carries the exit code and what the script printed; a warning on success is dropped.
    const auto errors = linesAt(logs, LogManager::Error);
    // An ASSERT, because errors[0] is read next and must exist.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"(Error code 1) at PHP Fatal error: no such action"), std::wstring::npos)
        << narrow(errors[0]);
    // The expected text stops right after "line ", so moving code in the handler does not break
    // the test.
    EXPECT_NE(errors[0].find(L"Execute cloning action(`anonymous-namespace'::torvelstartuphandler::"
                             L"executeCloningAction line "),
              std::wstring::npos);
    EXPECT_FALSE(contains(errors, L"something odd"));
}

TEST_F(CloningActionTest, ScriptPathIsAskedAgainAfterThePanelServiceFailed)
{
    if (svctest::ranInFreshProcess())
        return;
    // The first request meets the one-use error rule and the second falls through to the normal
    // reply. If the handler remembered the failure, "second" would not run either.
    svctest::PanelStub stub("getString PRODUCT_ROOT_D 1 error:service is starting\n" + rootRule());
    torvelstartuphandler handler;
    handler.executeCloningAction(L"first");
    handler.executeCloningAction(L"second");
    // The first action failed before PHP was started, so it left no record.
    EXPECT_EQ(recordedActions(), "--do second\n");
    const auto errors = linesAt(logs, LogManager::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"service is starting"), std::wstring::npos) << narrow(errors[0]);
}

// The user scripts lie beside the program: each test runs in a copy of the test program placed in
// a directory whose path holds a blank, with the command interpreter's stand-in in the system
// directory of the machine root.
class UserScriptTest : public ::testing::Test {
protected:
    // In the parent: copies the program and runs the test in the copy; true there.
    bool ranInCopy()
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name joined by a dot, the form in which GoogleTest selects a single test.
        const std::string self = std::string(info->test_suite_name()) + "." + info->name();
        // True in the copy, which then goes on to the test body instead of copying itself again.
        if (testsupport::isChildTest(self))
            return false;
        testsupport::TempDir place;
        const fs::path directory = fs::path(place.path()) / "Program Files" / "Torvel";
        fs::create_directories(directory);
        const fs::path copy = directory / "torvelstartuphandler";
        fs::copy_file(testsupport::selfPath(), copy);
        // The child's failure becomes a failure of the parent here. The wait also matters because
        // place, and the copy in it, is removed when this function returns.
        EXPECT_EQ(testsupport::runChildTestOf(copy.string(), self), 0) << self << " failed in its copy";
        return true;
    }

    void SetUp() override
    {
        const fs::path system = fs::path(machine.path()) / "drive_c" / "Windows" / "system32";
        fs::create_directories(system);
        // Runs in the parent as well as in the copy, since SetUp comes before the body's call to
        // ranInCopy. Each process has a machine root member of its own to fill.
        fs::copy_file(SHELL_STUB_PATH, system / "cmd.exe");
    }

    std::string besideProgram(const char* name) const
    {
        // In the child selfPath is the copy, so scripts and their output land in the temporary
        // directory and not beside the built test program.
        return (fs::path(testsupport::selfPath()).parent_path() / name).string();
    }

    testsupport::MachineRoot machine;
    apptest::PanelRoot panel;
    svctest::LogRecorder logs;
};

TEST_F(UserScriptTest, RestartScriptRunsInTheProgramsDirectoryAndStays)
{
    if (ranInCopy())
        return;
    torvelstartuphandler handler;
    // No script exists yet: this must give an Info line, and the check for an empty error list at
    // the end covers this run too.
    handler.executeRestartScripts();
    EXPECT_TRUE(contains(linesAt(logs, LogManager::Info),
                         L"Restart script is not found: '" + handler.restartScriptPath + L"'"));

    writeFile(besideProgram("restart_script.ps1"), "Add-Content ran.txt restart\nWrite-Output hidden\n");
    handler.executeRestartScripts();
    handler.executeRestartScripts();
    // The script names ran.txt without a directory, so finding it beside the program proves the
    // working directory. Two lines prove that the script was still there for the second run.
    EXPECT_EQ(readFile(besideProgram("ran.txt")), "restart\nrestart\n");
    EXPECT_TRUE(fileExists(besideProgram("restart_script.ps1")));
    EXPECT_FALSE(fileExists(besideProgram("restart_script.ps1.bak")));
    // The path with its blank is shown unquoted; the output of a success is never logged.
    EXPECT_TRUE(contains(linesAt(logs, LogManager::Info),
                         L"Restart script was executed successfully: '" + handler.restartScriptPath + L"'"));
    EXPECT_FALSE(contains(linesAt(logs, LogManager::Info), L"hidden"));
    EXPECT_TRUE(linesAt(logs, LogManager::Error).empty());
}

TEST_F(UserScriptTest, CloningScriptRunsOnceAndIsMovedOverAnOlderBackup)
{
    if (ranInCopy())
        return;
    torvelstartuphandler handler;
    // The old backup is planted first, so that the failing run can be seen to leave it alone and
    // the successful one to replace it.
    writeFile(besideProgram("cloning_script.ps1.bak"), "old backup\n");
    writeFile(besideProgram("cloning_script.ps1"), "Write-Error first try\nexit 3\n");
    handler.executeCloningScripts();
    // A failing script keeps its name for the next cloning.
    const auto errors = linesAt(logs, LogManager::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"(Error code 3) at first try"), std::wstring::npos) << narrow(errors[0]);
    EXPECT_NE(errors[0].find(L"Execute cloning script"), std::wstring::npos);
    EXPECT_EQ(readFile(besideProgram("cloning_script.ps1.bak")), "old backup\n");

    const std::string script = "Add-Content ran.txt cloning\n";
    writeFile(besideProgram("cloning_script.ps1"), script);
    handler.executeCloningScripts();
    // The first of these two calls moves the script away, so the second finds none; ran.txt
    // therefore holds one line and the log gets a "not found" line.
    handler.executeCloningScripts();
    EXPECT_EQ(readFile(besideProgram("ran.txt")), "cloning\n");
    EXPECT_FALSE(fileExists(besideProgram("cloning_script.ps1")));
    EXPECT_TRUE(fs::is_regular_file(besideProgram("cloning_script.ps1.bak")));
    EXPECT_EQ(readFile(besideProgram("cloning_script.ps1.bak")), script);
    const auto infos = linesAt(logs, LogManager::Info);
    EXPECT_TRUE(contains(infos, L"Cloning script was executed successfully: '" + handler.cloningScriptPath + L"'"));
    EXPECT_TRUE(contains(infos, L"Cloning script is not found: '" + handler.cloningScriptPath + L"'"));
    // The single error is still the one from the failing run; neither later call added another.
    EXPECT_EQ(linesAt(logs, LogManager::Error).size(), 1u);
}

// The move to the backup acts on the names: whatever stands at the backup's name goes as a name
// (never written through), and a move that fails fails the step, with no success line; the
// script keeps its name for the next cloning.
TEST_F(UserScriptTest, AFailedMoveToTheBackupFailsTheStepWithoutItsSuccessLine)
{
    if (ranInCopy())
        return;
    const fs::path outside = fs::path(besideProgram("outside"));
    const fs::path backup = besideProgram("cloning_script.ps1.bak");
    const fs::path victim = outside / "victim";
    // In each case plant puts something at the backup's name that the move cannot replace. The
    // symbolic flag marks a case that depends on the system allowing symbolic links.
    const struct {
        const char* what;
        bool symbolic;
        std::function<void()> plant;
    } cases[] = {
        // Its read-only state is the file's: clearing it would change the file behind the other name.
        {"a read-only file with another name", false,
         [&] {
             // After this, victim and backup are two names of one file, so removing the write
             // permission through victim makes the backup read-only too.
             fs::create_hard_link(victim, backup);
             fs::permissions(victim, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::remove);
         }},
        {"a link to a folder", true,
         [&] {
             std::error_code ignored;
             // Creating the link may be refused; the error is dropped here because the loop checks
             // for the link itself.
             fs::create_directory_symlink(outside, backup, ignored);
         }},
    };
    torvelstartuphandler handler;
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(outside);
        writeFile(victim.string(), "outside\n");
        writeFile(besideProgram("cloning_script.ps1"), "Add-Content ran.txt cloning\n");
        // Must follow the writing of victim, which the hard link needs as its target and which
        // could not be written once it is read-only.
        c.plant();
        // is_symlink looks at the name itself without following it, so a link to a folder is
        // recognised as a link.
        if (c.symbolic && !fs::is_symlink(backup)) {
            leftOut.add(c.what, testsupport::whyNoLinks());
            continue;
        }
        // The recorder keeps lines from earlier cases, so the count is taken just before the run
        // and exactly one more is expected after it.
        const size_t errors = linesAt(logs, LogManager::Error).size();
        handler.executeCloningScripts();
        const auto newErrors = linesAt(logs, LogManager::Error);
        ASSERT_EQ(newErrors.size(), errors + 1);
        EXPECT_NE(newErrors.back().find(L"Rename file '" + handler.cloningScriptPath + L"'"), std::wstring::npos)
            << narrow(newErrors.back());
        EXPECT_NE(newErrors.back().find(L"Execute cloning script"), std::wstring::npos);
        // Searches the Info lines of earlier cases too, which works because no case here may
        // succeed.
        EXPECT_FALSE(contains(linesAt(logs, LogManager::Info), L"Cloning script was executed successfully"));
        EXPECT_TRUE(fileExists(besideProgram("cloning_script.ps1")));
        // Unchanged content shows that the script was not written through the backup's name into
        // the file behind it.
        EXPECT_EQ(readFile(victim.string()), "outside\n");
        if (!c.symbolic) {
            // The file must still be read-only: the handler may not clear that state to force the
            // move. The symbolic case never sets it, so it is not checked there.
            EXPECT_EQ(fs::status(victim).permissions() & fs::perms::owner_write, fs::perms::none);
        }
        // Write permission comes back first, since Windows refuses to delete a read-only file.
        // Removing backup then takes away just that name, and the folder behind it goes last.
        fs::permissions(victim, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(backup);
        fs::remove_all(outside);
    }
    // Reported after the loop, so a case that could not be set up does not keep the others from
    // running.
    SKIP_LEFT_OUT(leftOut);
}

// A user script that is missing ends its span untagged; one that ran tags it with its step.
TEST_F(UserScriptTest, OnlyAScriptThatRanTagsItsSpan)
{
    if (ranInCopy())
        return;
    torvelstartuphandler handler;
    const std::string restart = HANDLER_LOG_NAME("executeRestartScripts") " 62 []:";
    const std::string cloning = HANDLER_LOG_NAME("executeCloningScripts") " 62 []:";
    // The order matters: the missing cases come first, because the restart script stays in place
    // once a later case has written it.
    const struct {
        const char* what;
        std::function<void()> run;
        std::string span;  // the operation's own span and its tags
    } cases[] = {
        {"restart script missing", [&] { handler.executeRestartScripts(); }, restart},
        {"cloning script missing", [&] { handler.executeCloningScripts(); }, cloning},
        {"restart script ran",
         [&] {
             writeFile(besideProgram("restart_script.ps1"), "Add-Content ran.txt restart\n");
             handler.executeRestartScripts();
         },
         restart + " if_error=Execute restart script"},
        {"cloning script ran",
         [&] {
             writeFile(besideProgram("cloning_script.ps1"), "Add-Content ran.txt cloning\n");
             handler.executeCloningScripts();
         },
         cloning + " if_error=Execute cloning script"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tracer for each case starts with no events, so front() below is the first span of
        // this run and not one left from the previous case.
        testsupport::RecordingTracer spans(true, BLANK_MODULE_PATH);
        c.run();
        const std::vector<std::string> seen = testsupport::tagsBySpan(spans.events);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), c.span);
    }
    // One line from each script: the two missing cases ran nothing, and each of the others ran its
    // script once.
    EXPECT_EQ(readFile(besideProgram("ran.txt")), "restart\ncloning\n");
}

}  // namespace
