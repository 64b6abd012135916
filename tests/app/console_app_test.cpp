/*
 * Starts the handler program with one command line after another and checks what comes back: exit
 * code, standard output and error, the panel's log and the event log. Runs within one test add to
 * the same log, so a test reads it after its runs and tells them apart by their text or position.
 * Together the cases fix which words are commands, which exit codes failures give, and that
 * password values are masked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixture.h"
#include "panel_stub.h"

namespace {

using apptest::runHandler;

const char* const usageLine = "torvelstartuphandler (-install | -uninstall | -run)\n";

class ConsoleAppTest : public ::testing::Test {
protected:
    testsupport::MachineRoot machine;
    apptest::PanelRoot panel;
};

TEST_F(ConsoleAppTest, NoCommandWordIsAFailureWithoutTheUsageLine)
{
    const auto run = runHandler({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.find("-install | -uninstall"), std::string::npos);
    const std::wstring log = panel.logText();
    EXPECT_NE(log.find(L"Missing command parameter"), std::wstring::npos) << run.out;
    EXPECT_NE(log.find(L"Unable to execute console command: ''"), std::wstring::npos);
    EXPECT_NE(log.find(L"Unable to execute command: '"), std::wstring::npos);
    EXPECT_NE(log.find(L"Start command: '"), std::wstring::npos);
    EXPECT_EQ(log.find(L"End command"), std::wstring::npos);
    // The failure is an Error, which the console shows too.
    EXPECT_NE(run.out.find("Missing command parameter"), std::string::npos);
}

TEST_F(ConsoleAppTest, AnyOtherWordPrintsTheUsageLine)
{
    // The match is exact: other case, a trailing blank, an extra dash or a value after the word
    // makes it unknown. The empty word counts as unknown too, unlike no word at all, and a valid
    // -run in second place does not rescue the first.
    for (const char* word : {"-Run", "run", "-run ", "--run", "-RUN", "-install=1", "", "-help"}) {
        SCOPED_TRACE(word);
        const auto run = runHandler({word, "-run"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, usageLine);
        EXPECT_EQ(run.err, "");
    }
    const std::wstring log = panel.logText();
    EXPECT_NE(log.find(L"End command '"), std::wstring::npos);
    EXPECT_NE(log.find(L"' with code: 1"), std::wstring::npos);
}

TEST_F(ConsoleAppTest, RunEndsWithTheStartUpSequencesCode)
{
    // Refused panel passwords end the sequence at once; the words after -run change nothing.
    svctest::PanelStub stub("getPassword * * error:locked\n");
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-run"}, {"-run", "-install"}}) {
        SCOPED_TRACE(arguments.size());
        const auto run = runHandler(arguments);
        EXPECT_EQ(run.exitCode, 10);
        EXPECT_EQ(run.err, "");
    }
    const std::wstring log = panel.logText();
    // The closing quote right after -run keeps this from matching the second run's line, which
    // goes on with -install.
    EXPECT_NE(log.find(L" -run' with code: 10"), std::wstring::npos);
    EXPECT_NE(log.find(L" -run -install' with code: 10"), std::wstring::npos);
    EXPECT_EQ(log.find(L"Cloning started."), std::wstring::npos);
}

TEST_F(ConsoleAppTest, PasswordValuesNeverReachTheLog)
{
    const auto run = runHandler({"-unknown", "db_password=s3cret", "pwd=one=two", "user=admin", "with blank"});
    EXPECT_EQ(run.exitCode, 1);
    // A name need not end in the password word.
    const auto named = runHandler({"-bogus", "--password2=s3cretA", "pwd_hash=s3cretB", "DB_PASSWORD_ENC=s3cretC"});
    EXPECT_EQ(named.exitCode, 1);
    const std::wstring log = panel.logText();
    // Each part after the first equals sign is masked by itself, so pwd=one=two becomes pwd=*=*,
    // while user=admin stays readable.
    EXPECT_NE(log.find(L" -unknown \"db_password=*\" \"pwd=*=*\" \"user=admin\" \"with blank\"' with code: 1"),
              std::wstring::npos)
        << std::string(log.begin(), log.end());
    // The search begins at the first run's end line, so the start line found belongs to the second
    // run.
    const size_t start = log.find(L"Start command: '", log.find(L"with blank\"' with code: 1"));
    ASSERT_NE(start, std::wstring::npos);
    const std::wstring startLine = log.substr(start, log.find(L'\n', start) - start);
    EXPECT_NE(startLine.find(L" -bogus \"--password2=*\" \"pwd_hash=*\" \"DB_PASSWORD_ENC=*\"'"), std::wstring::npos)
        << std::string(startLine.begin(), startLine.end());
    // The values s3cretA to s3cretC share this beginning, so one search per text covers them;
    // one=two needs the check below.
    for (const std::string& shown :
         {std::string(log.begin(), log.end()), run.out, run.err, named.out, named.err, apptest::eventLogText()})
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(log.find(L"one=two"), std::wstring::npos);
}

TEST_F(ConsoleAppTest, FailedInstallIsReportedOnStandardErrorInTheLogAndInTheEventLog)
{
    // No service wrapper stands beside the program in the build tree.
    const auto run = runHandler({"-install"});
    EXPECT_EQ(run.exitCode, 30);
    // The text stops before the line number, which moves with edits to the program; the closing
    // parenthesis is checked by itself.
    const std::string tail =
        "Failed to launch torvelstartuphandler -install.(`anonymous-namespace'::"
        "torvelstartuphandler::install line ";
    EXPECT_NE(run.err.find(tail), std::string::npos) << run.err;
    EXPECT_EQ(run.err.back(), ')');
    EXPECT_NE(panel.logText().find(L"Failed to launch torvelstartuphandler -install."), std::wstring::npos);
    EXPECT_NE(apptest::eventLogText().find("Failed to launch torvelstartuphandler -install."), std::string::npos);
    // Standard error carries it; the console's Error lines do not repeat it.
    EXPECT_EQ(run.out.find("Failed to launch"), std::string::npos);
}

// The machine root's table of installed services.
void registerService(const testsupport::MachineRoot& machine, const char* name)
{
    const std::filesystem::path table = std::filesystem::path(machine.path()) / "services";
    std::filesystem::create_directories(table);
    apptest::writeFile((table / name).string(), "Torvel Startup Service\n");
}

// No service wrapper stands beside the program in the build tree: a command that started it would fail.
TEST_F(ConsoleAppTest, RegistrationLeavesAnExistingServiceAloneAndRemovesOnlyOne)
{
    // Nothing is registered yet, so removal has nothing to do and succeeds; this has to run before
    // registerService.
    EXPECT_EQ(runHandler({"-uninstall", "ignored"}).exitCode, 0);
    registerService(machine, "TorvelStartup");
    const auto run = runHandler({"-install"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // With the service registered, removal does need the missing wrapper and gives 40, so the
    // zeros above came from not starting it.
    EXPECT_EQ(runHandler({"-uninstall"}).exitCode, 40);
}

}  // namespace
