#include "e2e_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "core/registry.h"
#include "core/unique_resource.h"

namespace e2e {

namespace {

// A newline at the end of the text adds no empty last line, and empty text gives an empty list.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        found.push_back(line);
    return found;
}

void copyExecutable(const fs::path& from, const fs::path& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Replaces whatever permissions came with the copy, so the owner can start it and overwrite it
    // later.
    fs::permissions(to, fs::perms::owner_all);
}

}  // namespace

// Takes the digits between the key and the next comma. The comma is required because a
// half-written document could end inside the number: a cut after the 4 of 48 gives nothing instead
// of 4. Text there that does not start with a number makes stoul throw.
std::optional<unsigned> progressOf(const std::string& document)
{
    const size_t key = document.find("\"progress\" : ");
    if (key == std::string::npos)
        return std::nullopt;
    const size_t at = key + std::strlen("\"progress\" : ");
    const size_t end = document.find(',', at);
    if (end == std::string::npos)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(document.substr(at, end - at)));
}

std::ostream& operator<<(std::ostream& out, const ToolRun& run)
{
    // Failed comparisons print runs in this form, for example "script.php a b @50".
    return out << run.tool << " " << run.arguments << " @" << run.progress;
}

const std::vector<std::pair<unsigned, std::string>>& cloningActions()
{
    static const std::vector<std::pair<unsigned, std::string>> actions = {
        {5, "update-master-key"},         {7, "start-event"},
        {10, "create-panel-certificate"}, {13, "create-backup-sign"},
        {18, "delete-certificates"},      {20, "remap-ips"},
        {23, "reset-passwords"},          {25, "schedule-init-conf-screens"},
        {28, "cleanup-sessions"},         {30, "reset-guids"},
        {34, "cleanup-admin-aliases"},    {36, "set-skip-update"},
        {40, "reset-upgrade-history"},    {42, "reset-stats"},
        {44, "reset-one-time-logins"},    {46, "complete-event"},
    };
    return actions;
}

const std::vector<unsigned>& cloningProgress()
{
    // Adds the steps without a script action around the table: 0, 2 and 3 come before its first
    // entry at 5, and 48, 50 and 75 after its last at 46. With the 16 actions that makes 22 rising
    // values, and a new row in the table shows up here by itself.
    static const std::vector<unsigned> values = [] {
        std::vector<unsigned> all = {0, 2, 3};
        for (const auto& [percent, action] : cloningActions())
            all.push_back(percent);
        all.insert(all.end(), {48, 50, 75});
        return all;
    }();
    return values;
}

// ---- StatusWatcher ----

StatusWatcher::StatusWatcher(const fs::path& file, unsigned holdMilliseconds, unsigned waitMilliseconds,
                             std::vector<DWORD> shares)
    : path_(wstr(windowsPath(file), CP_UTF8)),
      hold_(holdMilliseconds),
      wait_(waitMilliseconds),
      shares_(std::move(shares)),
      thread_([this] { poll(); })
{
}

// The thread uses this object's members, so it has to end before they go; destroying a joinable
// std::thread would also end the process. The flag is tested once a round, so this can take one
// hold and one wait.
StatusWatcher::~StatusWatcher()
{
    stop_ = true;
    thread_.join();
}

void StatusWatcher::poll()
{
    for (size_t round = 0; !stop_; ++round) {
        {
            // The share modes take turns by round, so the list must not be empty. With the default
            // pair, rounds 0, 2, 4 let others delete or replace the file while it is open, and
            // rounds 1, 3, 5 do not. A failed open is simply tried again next round.
            const UniqueHandle file(CreateFileW(path_.c_str(), GENERIC_READ, shares_[round % shares_.size()], nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file) {
                std::string document;
                char buffer[4096];
                DWORD read = 0;
                // At the end of the file ReadFile succeeds with zero bytes, so the count ends the
                // loop as well as a failure.
                while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
                    document.append(buffer, read);
                saw(document);
                // The handle is still open here, so a writer can run into a reader; the inner
                // block closes it before the wait below.
                Sleep(hold_);
            }
        }
        Sleep(wait_);
    }
}

std::vector<unsigned> StatusWatcher::progress() const
{
    // Returns a copy made under the lock, since the thread may be adding a value at the same
    // moment.
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
}

void StatusWatcher::saw(const std::string& document)
{
    if (const auto value = progressOf(document)) {
        std::lock_guard<std::mutex> hold(lock_);
        // Compares with the last value only: 5, 5, 7 is kept as 5, 7, but a fall back to 5
        // afterwards would be kept as a new entry.
        if (seen_.empty() || seen_.back() != *value)
            seen_.push_back(*value);
    }
}

// ---- ServerStart ----

void ServerStart::SetUp()
{
    // The folders come first because copy_file does not create missing parents.
    const fs::path adminDir = root() / "admin";
    for (const char* folder : {"engine", "bin", "bin64", "qorm/scripts", "qorm/DailyMaintainance", "repository/keys"})
        fs::create_directories(adminDir / folder);
    fs::create_directories(statusFile().parent_path());
    fs::create_directories(programDir());

    // The panel's PHP engine and its scripts, which record each run.
    const fs::path php = E2E_PHP_DIR;
    copyExecutable(phpEngine(), adminDir / "engine" / "php.exe");
    fs::copy_file(php / "cloning_actions.php", adminDir / "qorm" / "scripts" / "cloning_actions.php");
    fs::copy_file(php / "update_script.php", adminDir / "qorm" / "DailyMaintainance" / "script.php");
    for (const char* folder : {"qorm/scripts", "qorm/DailyMaintainance"})
        fs::copy_file(php / "stand_in.php", adminDir / folder / "stand_in.php");
    scriptSettings("");

    installUtility("bin", "quillmar_adm.exe", "");
    apptest::writeFile((adminDir / "repository" / "id").string(), "3f2a-repository\n");
    apptest::writeFile((adminDir / "repository" / "keys" / "one.key").string(), "key one\n");
    apptest::writeFile((adminDir / "repository" / "keys" / "two.key").string(), "key two\n");
    fs::create_directories(adminDir / "repository" / "keys" / "kept");

    // The program as installed, with the service wrapper beside it; the command interpreter where
    // the process layer looks for it.
    copyExecutable(HANDLER_PROGRAM_PATH, program());
    copyExecutable(TORVELSTARTUP_PATH, programDir() / "torvelstartup.exe");
    installShell(machine, SHELL_STUB_PATH);

    apptest::setInstallDir();
    // Names the same home folder in which flagFile() looks, in the 64-bit view of the registry.
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvel\\Installer", KEY_ALL_ACCESS | KEY_WOW64_64KEY, false)
        .set(L"HOMEDIR", wstr(windowsPath(fs::path(place.path()) / "home"), CP_UTF8).c_str());

    // The panel database.
    admin = std::make_unique<dbtest::Session>();
    // A name of its own keeps this test's tables apart from others on the same server. The admin
    // session stays open because TearDown drops the database through it.
    database = dbtest::uniqueDatabaseName();
    admin->exec("CREATE DATABASE `" + database + "` CHARACTER SET utf8mb4");
    dbtest::Session panelDb(dbtest::server(), database);
    panelDb.exec("CREATE TABLE misc (param VARCHAR(255) PRIMARY KEY, val TEXT) CHARACTER SET utf8");
    panelDb.exec(
        "CREATE TABLE clients (id INT AUTO_INCREMENT PRIMARY KEY, type VARCHAR(32) NOT NULL, "
        "guid VARCHAR(64) NULL)");
    panelDb.exec(
        "CREATE TABLE IP_Addresses (id INT AUTO_INCREMENT PRIMARY KEY, ip_address VARCHAR(64) NULL, "
        "public_ip_address VARCHAR(64) NULL, status VARCHAR(32) NULL)");
    panelDb.exec("CREATE TABLE ms_jet_counter (table_name VARCHAR(64) PRIMARY KEY, counter INT NOT NULL)");
    panelDb.exec("INSERT INTO clients (type, guid) VALUES ('admin', '5a0c-admin-guid')");
    panelDb.exec(
        "INSERT INTO IP_Addresses (ip_address, public_ip_address, status) VALUES "
        "('192.168.7.5', '203.0.113.40', '0')");

    receiver = std::make_unique<reporttest::HttpsReceiver>(
        reporttest::HttpsReceiver::Options{200, "{\"id\":7}", "application/json"});
    // Has to follow the choice of the database name, which goes into the rules.
    panelServiceAnswers("");
}

void ServerStart::TearDown()
{
    service.reset();
    receiver.reset();
    // TearDown also runs after a setup that stopped early, so the session may be missing, or the
    // name chosen but the database not yet created.
    if (admin && !database.empty())
        admin->exec("DROP DATABASE IF EXISTS `" + database + "`");
}

void ServerStart::setMisc(const std::map<std::string, std::string>& values)
{
    dbtest::Session panelDb(dbtest::server(), database);
    // The name is the table's primary key, so REPLACE overwrites an earlier value instead of
    // failing on the duplicate.
    for (const auto& [name, value] : values)
        panelDb.exec("REPLACE INTO misc VALUES ('" + name + "', '" + value + "')");
}

std::map<std::string, std::string> ServerStart::misc()
{
    std::map<std::string, std::string> values;
    for (const auto& row : dbtest::Session(dbtest::server(), database).rows("SELECT param, val FROM misc"))
        values[row[0].value_or("")] = row[1].value_or("<NULL>");
    return values;
}

void ServerStart::panelServiceAnswers(const std::string& firstRules)
{
    const dbtest::ServerSettings db = dbtest::server();
    // Ends the old stub before the new one is built; the assignment alone would have both alive
    // for a moment. Requests recorded by the old one are gone afterwards.
    service.reset();
    // Rules are one to a line, so firstRules must be empty or end with a newline, or its last rule
    // would run into the getPassword line.
    service =
        std::make_unique<svctest::PanelStub>(firstRules + "getPassword TORVEL_DATABASE_PASSWORD * text:" + db.password +
                                             "\n"
                                             "getPassword mysql_kvz_root_pwd * text:root-secret\n"
                                             "getString TORVEL_DATABASE_PROVIDER_NAME * text:MySQL\n"
                                             "getString MySQL_DB_HOST * text:127.0.0.1\n"
                                             "getString MySQL_DB_PORT * text:" +
                                             std::to_string(db.port) +
                                             "\n"
                                             "getString mySQLDBName * text:" +
                                             database +
                                             "\n"
                                             "getString TORVEL_DATABASE_LOGIN * text:" +
                                             db.login +
                                             "\n"
                                             "getString PRODUCT_ROOT_D * text:" +
                                             windowsPath(root()) +
                                             "\n"
                                             "getString PRODUCT_DATA_D * text:" +
                                             windowsPath(dataDir()) +
                                             "\n"
                                             "recreateLockManagerMutex - * hex:\n"
                                             "componentInfo kvz:1 * text:18.0.61\n"
                                             "getVirtualization - * int:5\n");
}

std::vector<std::string> ServerStart::panelServiceRequests() const
{
    std::vector<std::string> asked;
    for (const auto& request : service->requests())
        asked.push_back(request.method + " " + request.argument);
    return asked;
}

void ServerStart::scriptSettings(const std::string& more)
{
    const std::string text =
        "record = \"" + recordFile().string() + "\"\nstatus = \"" + statusFile().string() + "\"\n" + more;
    for (const char* folder : {"qorm/scripts", "qorm/DailyMaintainance"})
        apptest::writeFile((root() / "admin" / folder / "stand-in.ini").string(), text);
}

void ServerStart::installUtility(const std::string& folder, const std::string& name, const std::string& settings)
{
    const fs::path program = root() / "admin" / folder / name;
    copyExecutable(TORVELSTARTUP_PATH, program);
    // The first line of the record names the utility, then what it saw: its arguments, and the
    // status file copied beside the record.
    apptest::writeFile(program.string() + ".cfg", "record " + recordFile().string() + "." + name + "\ncopy " +
                                                      statusFile().string() + " " + recordFile().string() + "." + name +
                                                      ".status\n" + settings);
}

void ServerStart::userScript(const std::string& name, const std::string& text)
{
    apptest::writeFile((programDir() / name).string(), text);
}

apptest::ProgramRun ServerStart::runProgram(const std::vector<std::string>& arguments)
{
    return runAsService(program(), arguments, receiver->url());
}

std::vector<ToolRun> ServerStart::toolRuns() const
{
    std::vector<ToolRun> runs;
    // Without a record file no script has run, which is an empty list and not an error.
    if (!fs::exists(recordFile()))
        return runs;
    for (const std::string& line : lines(apptest::readFile(recordFile().string()))) {
        ToolRun run;
        std::istringstream fields(line);
        // The fields are separated by tabs, so the blanks between arguments stay inside the second
        // one. A line with fewer tabs leaves the later fields empty.
        std::getline(fields, run.tool, '\t');
        std::getline(fields, run.arguments, '\t');
        std::getline(fields, run.progress, '\t');
        runs.push_back(run);
    }
    return runs;
}

std::vector<std::string> ServerStart::utilityRuns(const std::string& name) const
{
    const fs::path record = recordFile().string() + "." + name;
    return fs::exists(record) ? lines(apptest::readFile(record.string())) : std::vector<std::string>();
}

std::string ServerStart::utilitySaw(const std::string& name) const
{
    const fs::path copy = recordFile().string() + "." + name + ".status";
    // Three outcomes stay distinct: "-" when there is no copy, "?" when the copy holds no complete
    // progress value, and otherwise the number.
    if (!fs::exists(copy))
        return "-";
    const auto progress = progressOf(apptest::readFile(copy.string()));
    return progress ? std::to_string(*progress) : "?";
}

std::vector<std::wstring> ServerStart::logLinesWith(const std::wstring& text) const
{
    std::vector<std::wstring> found;
    std::wistringstream in(log());
    // Each line is searched by itself, so text that spans a line break is not found.
    for (std::wstring line; std::getline(in, line);)
        if (line.find(text) != std::wstring::npos)
            found.push_back(line);
    return found;
}

}  // namespace e2e
