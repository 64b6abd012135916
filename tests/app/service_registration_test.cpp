#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <thread>

#include "app/service_registration.h"
#include "app_fixture.h"
#include "core/format.h"
#include "support/child_process.h"
#include "platform/command_line.h"

namespace {

using Arguments = std::vector<std::wstring>;

// What the wrapper receives: its argument text split as Windows splits a command line.
std::vector<Arguments> receivedByWrapper(const std::wstring& modulePath, const std::wstring& wrapperPath)
{
    std::vector<Arguments> runs;
    for (const auto& run : installRuns(modulePath, wrapperPath)) {
        // The program name goes in front because splitting a command line yields the program as
        // its first element; the next line drops it again, leaving only the arguments.
        const std::list<std::wstring> split = splitCommandLine(L"torvelstartup.exe " + serviceWrapperArguments(run));
        runs.emplace_back(std::next(split.begin()), split.end());
    }
    return runs;
}

TEST(ServiceRegistration, WrapperReceivesTheServicesSettingsInOrder)
{
    const struct {
        const wchar_t* directory;
        const wchar_t* quotedWrapper;
    } cases[] = {
        {L"C:\\Torvel\\admin\\bin", L"C:\\Torvel\\admin\\bin\\torvelstartup.exe"},
        // With a blank the program's path stays one argument and the wrapper's keeps its quotes.
        {L"C:\\Program Files\\Torvel", L"\"C:\\Program Files\\Torvel\\torvelstartup.exe\""},
    };
    for (const auto& c : cases) {
        const std::wstring directory = c.directory;
        // Copying each wide character into a char works only because these paths are plain ASCII.
        SCOPED_TRACE(std::string(directory.begin(), directory.end()));
        const std::wstring program = directory + L"\\torvelstartuphandler.exe";
        // Values sent without quotes arrive as one argument per word: the display name "Torvel
        // Startup Service" becomes three. The program's path must not split this way, even under
        // C:\Program Files.
        const std::vector<Arguments> expected = {
            {L"install", L"TorvelStartup", program, L"-run"},
            {L"set", L"TorvelStartup", L"ImagePath", c.quotedWrapper},
            {L"set", L"TorvelStartup", L"DisplayName", L"Torvel", L"Startup", L"Service"},
            {L"set", L"TorvelStartup", L"Description", L"Torvel", L"service", L"to", L"manage", L"cloning", L"and",
             L"cloud", L"startup", L"operations"},
            {L"set", L"TorvelStartup", L"Start", L"SERVICE_DELAYED_AUTO_START"},
            {L"set", L"TorvelStartup", L"AppExit", L"Default", L"Exit"},
        };
        EXPECT_EQ(receivedByWrapper(program, directory + L"\\torvelstartup.exe"), expected);
    }
    // Index 1 is the ImagePath run. The outer quotes hold the value together as one argument,
    // while the escaped inner ones survive the split, so the wrapper receives the path still
    // wrapped in quotes.
    EXPECT_EQ(serviceWrapperArguments(installRuns(L"C:\\P F\\h.exe", L"C:\\P F\\w.exe")[1]),
              L"set TorvelStartup ImagePath \"\\\"C:\\P F\\w.exe\\\"\"");
    EXPECT_EQ(serviceWrapperArguments(uninstallRun()), L"remove TorvelStartup confirm");
}

namespace fs = std::filesystem;

// The program installed under a path with blanks, with the service wrapper's stand-in beside it
// recording each run's arguments, one line a run, tab-separated.
class ServiceCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(directory());
        fs::copy_file(HANDLER_PROGRAM_PATH, directory() / "torvelstartuphandler");
        fs::copy_file(TORVELSTARTUP_PATH, directory() / "torvelstartup.exe");
        wrapperDoes("");
    }

    fs::path directory() const { return fs::path(place.path()) / "Program Files" / "Torvel"; }
    // Gives the path as the handler reports it to the wrapper: /tmp/x becomes Z:\tmp\x.
    std::string windowsForm(const fs::path& path) const
    {
        std::string text = "Z:" + path.string();
        for (char& c : text)
            if (c == '/')
                c = '\\';
        return text;
    }
    // Each call replaces the wrapper's whole configuration, so the record line is written again
    // every time. Runs told to sleep or to exit with an error are recorded too, which the failure
    // tests depend on.
    void wrapperDoes(const std::string& more)
    {
        apptest::writeFile((directory() / "torvelstartup.exe.cfg").string(), "record " + recordPath() + "\n" + more);
    }
    std::string recordPath() const { return place.path() + "/wrapper-runs"; }
    // A record file that does not exist yet reads as no runs, so callers can compare or poll
    // before the wrapper has first started.
    std::string runs() const { return apptest::fileExists(recordPath()) ? apptest::readFile(recordPath()) : ""; }
    void registerService(const std::string& table = "Torvel\n") const
    {
        fs::create_directories(fs::path(machine.path()) / "services");
        apptest::writeFile((fs::path(machine.path()) / "services" / "TorvelStartup").string(), table);
    }
    // Returns only after the program has ended. A test that must act during the run starts the
    // program itself instead.
    apptest::ProgramRun command(const char* word) const
    {
        return apptest::runProgramCaptured((directory() / "torvelstartuphandler").string(), {word});
    }

    testsupport::MachineRoot machine;
    apptest::PanelRoot panel;
    testsupport::TempDir place;
};

TEST_F(ServiceCommandTest, InstallRegistersOnceAndUninstallRemoves)
{
    auto run = command("-install");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string program = windowsForm(directory() / "torvelstartuphandler");
    const std::string wrapper = windowsForm(directory() / "torvelstartup.exe");
    EXPECT_EQ(runs(), "install\tTorvelStartup\t" + program +
                          "\t-run\n"
                          "set\tTorvelStartup\tImagePath\t\"" +
                          wrapper +
                          "\"\n"
                          "set\tTorvelStartup\tDisplayName\tTorvel\tStartup\tService\n"
                          "set\tTorvelStartup\tDescription\tTorvel\tservice\tto\tmanage\tcloning\tand\tcloud\t"
                          "startup\toperations\n"
                          "set\tTorvelStartup\tStart\tSERVICE_DELAYED_AUTO_START\n"
                          "set\tTorvelStartup\tAppExit\tDefault\tExit\n");

    // Registered now: a second -install starts nothing, -uninstall removes it.
    registerService();
    // Emptying the record makes the following checks see only runs started from here on.
    apptest::writeFile(recordPath(), "");
    EXPECT_EQ(command("-install").exitCode, 0);
    EXPECT_EQ(runs(), "");
    run = command("-uninstall");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(runs(), "remove\tTorvelStartup\tconfirm\n");
}

TEST_F(ServiceCommandTest, RegistrationLeftHalfDoneIsRemovedAgain)
{
    // The first run holds on while the test makes every later run fail.
    wrapperDoes("sleep 3000\n");
    auto program = testsupport::startProgram((directory() / "torvelstartuphandler").string(), {"-install"});
    // Waits for the first run's record, for at most 3000 pauses of a millisecond or more. Swapping
    // the configuration before that could make the install run itself fail, and then there would
    // be nothing to undo.
    for (int wait = 0; wait < 3000 && runs().empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(runs().empty());
    // Replaced, not rewritten: the first run goes on reading the file it opened.
    const fs::path config = directory() / "torvelstartup.exe.cfg";
    apptest::writeFile(config.string() + ".new", "record " + recordPath() + "\nexit 7\n");
    fs::rename(config.string() + ".new", config);
    // The install run succeeds, the ImagePath run exits with 7 and the registration is undone. The
    // removal run exits with 7 as well, yet the command still ends with 30, its code for a failed
    // install.
    EXPECT_EQ(testsupport::waitProgram(program), 30);
    const std::string recorded = runs();
    EXPECT_EQ(recorded.substr(0, recorded.find('\t')), "install");
    EXPECT_NE(recorded.find("\nset\tTorvelStartup\tImagePath\t"), std::string::npos) << recorded;
    const std::string removal = "remove\tTorvelStartup\tconfirm\n";
    // The removal has to be the last run and not the only one.
    EXPECT_TRUE(recorded.size() > removal.size() && recorded.ends_with(removal)) << recorded;
    // DisplayName belongs to the third run, so its absence shows that installing stopped at the
    // failed second one.
    EXPECT_EQ(recorded.find("DisplayName"), std::string::npos) << recorded;
}

TEST_F(ServiceCommandTest, WrapperFailuresReachStandardErrorTheLogAndTheEventLog)
{
    wrapperDoes("stdout the wrapper refuses\nexit 5\n");
    auto run = command("-install");
    EXPECT_EQ(run.exitCode, 30);
    EXPECT_NE(run.err.find("failed[5]: the wrapper refuses"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n   at Failed to launch torvelstartuphandler -install.(`anonymous-namespace'::"
                           "torvelstartuphandler::install line "),
              std::string::npos);
    // Nothing was registered by a failing first run: nothing is removed either.
    EXPECT_EQ(runs().find("remove"), std::string::npos);
    EXPECT_NE(panel.logText().find(L"failed[5]: the wrapper refuses"), std::wstring::npos);
    EXPECT_NE(apptest::eventLogText().find("failed[5]: the wrapper refuses"), std::string::npos);

    // The wrapper still exits with 5 here, so the removal run fails too; a failed uninstall ends
    // with 40, not 30.
    registerService();
    run = command("-uninstall");
    EXPECT_EQ(run.exitCode, 40);
    EXPECT_NE(run.err.find("Failed to launch torvelstartuphandler -uninstall."), std::string::npos) << run.err;
}

TEST_F(ServiceCommandTest, ServiceMarkedForDeletionIsNeitherInstalledNorRemovedAgain)
{
    // Deleted while a program still holds it open: found, but gone once that program closes it.
    registerService("Torvel\nDeleteFlag=1\n");
    auto run = command("-install");
    EXPECT_EQ(run.exitCode, 30);
    EXPECT_NE(run.err.find("The service TorvelStartup is marked for deletion."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Failed to launch torvelstartuphandler -install."), std::string::npos) << run.err;
    EXPECT_NE(panel.logText().find(L"The service TorvelStartup is marked for deletion."), std::wstring::npos);
    EXPECT_NE(apptest::eventLogText().find("The service TorvelStartup is marked for deletion."), std::string::npos);

    // With the deletion already pending, uninstalling counts as success and only logs when it will
    // complete.
    run = command("-uninstall");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(panel.logText().find(L"Its removal completes when the last program holding it open"), std::wstring::npos)
        << cstr(panel.logText(), CP_UTF8);
    // The wrapper would only fail on it.
    EXPECT_EQ(runs(), "");
}

}  // namespace
