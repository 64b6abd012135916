// A whole server in a sandbox for the program's main job: the machine root, the panel installed in
// it with its stand-ins, a panel database of its own on the private server, the panel service's
// stand-in and the receiver of the usage report. Tests run the program as the service would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "app_fixture.h"
#include "db_fixture.h"
#include "https_receiver.h"
#include "panel_stub.h"

namespace e2e {

namespace fs = std::filesystem;

// One run of a panel PHP script as the script recorded it.
struct ToolRun {
    std::string tool;       // "cloning_actions.php" or "script.php" (the update check)
    std::string arguments;  // as the tool received them, joined by blanks
    std::string progress;   // what the maintenance-status file showed when it ran; "-" without it
    bool operator==(const ToolRun&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ToolRun& run);

// The platform's side (linux/, windows/).
// Every running process whose executable is the file (also when the file has gone since).
std::vector<int> processesOf(const fs::path& executable);
void endProcess(int processId);
// The path as the program names it: "Z:\dir\file" for a Linux path, the path itself on Windows.
std::string windowsPath(const fs::path& path);
// The program's file name as installed.
std::string handlerFileName();
// The stand-in of the panel's PHP engine, copied as admin\engine\php.exe.
fs::path phpEngine();
// The shell stand-in as the machine's command interpreter "cmd", where the program looks for it.
void installShell(const testsupport::MachineRoot& machine, const fs::path& standIn);
// A symbolic link to a file, as the platform makes one; false where it cannot.
bool makeFileLink(const fs::path& link, const fs::path& target);
// Runs the program as the service starts it: the machine's environment without the tests' database
// variables, with the report address; the input empty, the outputs kept.
apptest::ProgramRun runAsService(const fs::path& program, const std::vector<std::string>& arguments,
                                 const std::string& reportUrl);

// Polls the maintenance-status file as the panel does, from its own thread: opens it (with the
// share modes given in turn; by default reading and writing, and every other time deleting too),
// reads it, holds it open for a while, closes it and waits; keeps each progress it read, in order,
// each once.
class StatusWatcher {
public:
    explicit StatusWatcher(const fs::path& file, unsigned holdMilliseconds = 0, unsigned waitMilliseconds = 5,
                           std::vector<DWORD> shares = {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE});
    ~StatusWatcher();
    StatusWatcher(const StatusWatcher&) = delete;
    StatusWatcher& operator=(const StatusWatcher&) = delete;

    std::vector<unsigned> progress() const;

private:
    void poll();
    void saw(const std::string& document);

    std::wstring path_;
    unsigned hold_;
    unsigned wait_;
    std::vector<DWORD> shares_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<unsigned> seen_;
    std::thread thread_;
};

class ServerStart : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The panel database's `misc` switches: each name given is set to its value.
    void setMisc(const std::map<std::string, std::string>& values);
    std::map<std::string, std::string> misc();

    // Answer rules beside the usual ones, which follow them (the first rule that matches answers).
    void panelServiceAnswers(const std::string& firstRules);
    // What the panel service was asked, "METHOD ARGUMENT" each.
    std::vector<std::string> panelServiceRequests() const;

    // The stand-in scripts' settings (stand-in.ini, after the record and status lines).
    void scriptSettings(const std::string& more);
    // A panel utility in admin\bin or admin\bin64: the stand-in of tools/ with its settings.
    void installUtility(const std::string& folder, const std::string& name, const std::string& settings);
    // A user script beside the program, in the shell stand-in's language.
    void userScript(const std::string& name, const std::string& text);

    apptest::ProgramRun runProgram(const std::vector<std::string>& arguments);

    // The PHP scripts' runs, in order.
    std::vector<ToolRun> toolRuns() const;
    // A utility's runs, its arguments tab-separated each, and the progress the status file showed
    // at its last run ("-" without the file).
    std::vector<std::string> utilityRuns(const std::string& name) const;
    std::string utilitySaw(const std::string& name) const;
    std::wstring log() const { return panel.logText(); }
    // Lines of the panel's log holding the text.
    std::vector<std::wstring> logLinesWith(const std::wstring& text) const;

    fs::path root() const { return panel.dir().path(); }
    fs::path dataDir() const { return fs::path(place.path()) / "data"; }
    fs::path statusFile() const { return dataDir() / "var" / "maintenance" / "status.json"; }
    fs::path programDir() const { return fs::path(place.path()) / "Program Files" / "Torvel"; }
    fs::path program() const { return programDir() / handlerFileName(); }
    fs::path flagFile() const { return fs::path(place.path()) / "home" / "torvel-report-cloning.flag"; }
    fs::path recordFile() const { return fs::path(place.path()) / "tool-runs.log"; }

    testsupport::MachineRoot machine;
    apptest::PanelRoot panel;
    testsupport::TempDir place;
    std::unique_ptr<dbtest::Session> admin;
    std::string database;
    std::unique_ptr<svctest::PanelStub> service;
    std::unique_ptr<reporttest::HttpsReceiver> receiver;
};

// The maintenance progress values of a whole cloning, in order.
const std::vector<unsigned>& cloningProgress();
// The cloning actions with the progress published before each, in order.
const std::vector<std::pair<unsigned, std::string>>& cloningActions();

// "progress" of a status document; nothing while it is being rewritten.
std::optional<unsigned> progressOf(const std::string& document);

}  // namespace e2e
