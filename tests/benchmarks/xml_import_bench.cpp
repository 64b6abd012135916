// Loading a 100,000-row data document with the data import, next to loading the same rows with
// the mariadb command-line client from a file of INSERT statements; and documents of one big field
// (as text, as an attribute, and refused by its column), whose time and memory should grow in
// step with the field. All run against the private server of scripts/mariadb (TORVEL_DB_* in the
// environment), each load in one transaction. The peak memory is the process's: run one big-field
// case at a time (--benchmark_filter) to read it per case.
#include <benchmark/benchmark.h>

#include <mysql.h>
#include <objbase.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format.h"
#include "core/registry.h"
#include "core/strings.h"
#include "database/mysql_provider.h"

// The benchmarks share one Fixture, which fixture() builds on first use; if that fails, the reason
// is kept and each benchmark is skipped with it. The Fixture makes the database and writes the
// same rows twice, as an XML document for MySQLDatabaseProvider::ImportData and as an SQL script
// for the command-line client. Both loads fill the same table, and a row count after the loop
// confirms the outcome. The big-field cases write a document of their own before the clock starts
// and then import it once.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100000;
// The name is the same on every run, so the Fixture drops any database left under it before
// creating its own.
const char kDatabase[] = "torvel_bench_xml";

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Widens byte by byte without decoding, so it is meant for ASCII paths, names and login data.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The server, a machine root and the two input files, made once.
class Fixture {
public:
    Fixture()
    {
        host_ = env("TORVEL_DB_HOST");
        port_ = std::atoi(env("TORVEL_DB_PORT").c_str());
        login_ = env("TORVEL_DB_LOGIN");
        password_ = env("TORVEL_DB_PASSWD");
        // Throws instead of ending the process, so that fixture() can report the text as the
        // reason for skipping.
        if (host_.empty() || port_ == 0)
            throw std::runtime_error("no database server: eval \"$(scripts/mariadb start build/linux/mariadb)\"");

        char pattern[] = "/tmp/torvel-xml-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("WINAPI_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ + "/panel/admin/logs");
        registry config(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false);
        // For a root of /tmp/x the value is Z:/tmp/x\panel, the directory whose admin/logs was
        // created above.
        config.set(L"PRODUCT_ROOT_D", (L"Z:" + widen(root_) + L"\\panel").c_str());

        session("DROP DATABASE IF EXISTS " + std::string(kDatabase));
        session("CREATE DATABASE " + std::string(kDatabase) + " CHARACTER SET utf8");
        // Room for the biggest field's statement; the server is the benchmark's private one.
        packetLimit_ = scalar("SELECT @@global.max_allowed_packet");
        // A global limit applies to connections opened after the change, which holds for those
        // that follow, since session() connects anew each time. The old value was read first so
        // that the destructor can put it back.
        session("SET GLOBAL max_allowed_packet = 1073741824");
        // Each session() call is a new connection with no default database, so every statement is
        // sent with a USE in front of it.
        for (const char* ddl :
             {"CREATE TABLE clients (pool_id int unsigned)", "CREATE TABLE ip_pool (id int unsigned)",
              "CREATE TABLE limits (id int)", "CREATE TABLE parameters (id int)", "CREATE TABLE permissions (id int)",
              "CREATE TABLE repository (rep_id int)", "CREATE TABLE tmpldata (tmpl_id int)",
              "CREATE TABLE ms_jet_counter (id int(10) unsigned auto_increment PRIMARY KEY, val int(10))",
              "CREATE TABLE bench (id int NOT NULL PRIMARY KEY, name varchar(64) NOT NULL, "
              "amount decimal(12,2) NULL, created datetime NULL, note text NULL) ENGINE=InnoDB",
              "CREATE TABLE big (id int NOT NULL PRIMARY KEY, body longtext NULL) ENGINE=InnoDB",
              "CREATE TABLE small (id int NOT NULL PRIMARY KEY, body varchar(8) NULL) ENGINE=InnoDB"})
            session(std::string("USE ") + kDatabase + "; " + ddl);
        writeInputs();
        // The client reads its login from this file, which keeps the password out of its argument
        // list.
        std::ofstream(root_ + "/client.cnf") << "[client]\nhost=" << host_ << "\nport=" << port_ << "\nuser=" << login_
                                             << "\npassword=" << password_ << "\n";
        fs::permissions(root_ + "/client.cnf", fs::perms::owner_read | fs::perms::owner_write);
    }
    ~Fixture()
    {
        // An exception leaving a destructor would end the process. Swallowing it here also lets
        // the files be removed when the server can no longer be reached.
        try {
            session("DROP DATABASE IF EXISTS " + std::string(kDatabase));
            session("SET GLOBAL max_allowed_packet = " + packetLimit_);
        } catch (...) {
        }
        fs::remove_all(root_);
    }

    // Makes a new provider for each call and hands ImportData the connection details directly. A
    // failed import reaches the caller as an exception.
    void importDocument(const char* name = "data.xml")
    {
        MySQLDatabaseProvider provider;
        provider.ImportData(L"Z:" + widen(root_) + L"\\" + widen(name), widen(host_), widen(kDatabase), widen(login_),
                            widen(password_), port_, L"");
    }

    // A document of one row whose field holds `size` bytes of text with markup and quotes in it:
    // as the field's content, as its value attribute, or bound for a column too small to take it.
    enum class BigField { Text, Attribute, Refused };
    // Replaces big.xml on every call. The size counts the escaped text: the first line takes 50
    // bytes in the document but stands for 30 characters once its entities are resolved.
    void writeBigField(BigField form, size_t size)
    {
        std::string value;
        // The loop stops at the first length that reaches the size, so it can overshoot by less
        // than one line. A line is 49 bytes plus the digits of its offset, 57 at most for 64 MiB,
        // so the spare 64 bytes avoid a reallocation.
        value.reserve(size + 64);
        while (value.size() < size)
            value += "line &lt;" + std::to_string(value.size()) + "&gt; it's &quot;quoted&quot; &amp; more\n";
        std::ofstream xml(root_ + "/big.xml", std::ios::binary);
        // The refused form goes to the table whose body column takes 8 characters; the other two
        // go to the longtext column.
        xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<database><table name=\""
            << (form == BigField::Refused ? "small" : "big") << "\"><row><field name=\"id\">1</field>";
        if (form == BigField::Attribute)
            xml << "<field name=\"body\" value=\"" << value << "\"/>";
        else
            xml << "<field name=\"body\">" << value << "</field>";
        xml << "</row></table></database>\n";
    }

    void runClient()
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opens the script as the child's standard input, the same as "mariadb < data.sql" in a
        // shell.
        posix_spawn_file_actions_addopen(&actions, 0, (root_ + "/data.sql").c_str(), O_RDONLY, 0);
        // With --defaults-file the client reads this option file and not the user's or the
        // system's, so their settings cannot change the figures.
        const std::string defaults = "--defaults-file=" + root_ + "/client.cnf";
        const char* argv[] = {"mariadb", defaults.c_str(), kDatabase, nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "mariadb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // posix_spawnp returns an error number, and after a failure pid is not valid; the test
        // order keeps waitpid from being called with it.
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the mariadb client failed");
    }

    long long rowCount()
    {
        return std::atoll(scalar("SELECT COUNT(*) FROM " + std::string(kDatabase) + ".bench").c_str());
    }

private:
    // The same rows for both loads: numbers, dates, NULLs, non-ASCII text and markup characters.
    void writeInputs()
    {
        std::ofstream xml(root_ + "/data.xml", std::ios::binary);
        std::ofstream sql(root_ + "/data.sql", std::ios::binary);
        xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<database><table name=\"bench\">";
        // The delete lets the script run again in the next iteration; without it the second run
        // would fail on duplicate primary keys.
        sql << "START TRANSACTION;\ndelete from `bench`;\n";
        for (int i = 1; i <= kRows; ++i) {
            const std::string id = std::to_string(i);
            const std::string name = "customer-" + id + "-caf\xC3\xA9";
            // The cents run from 10 to 99, so there are always two digits and decimal(12,2) holds
            // the amount exactly. Row 123 gets 123.43, from 10 + 123 % 90; row 100000 gets 0.20.
            const std::string amount = std::to_string(i % 100000) + "." + std::to_string(10 + i % 90);
            // Months run from 01 to 09 and days from 10 to 19, so every date is valid. Row 123
            // gets 2024-07-13.
            const std::string created =
                "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + " 12:34:56";
            const bool nullNote = i % 10 == 0;
            // The note's opening tag is left unfinished because the NULL case adds an attribute to
            // it. Row 10 ends in isnull="true"> with no text, while row 11 gets > and then its
            // escaped note. The SQL script carries the same note unescaped.
            xml << "<row><field name=\"id\">" << id << "</field><field name=\"name\">" << name
                << "</field><field name=\"amount\">" << amount << "</field><field name=\"created\">" << created
                << "</field><field name=\"note\""
                << (nullNote ? " isnull=\"true\">" : ">note &lt;" + id + "&gt; &amp; more") << "</field></row>\n";
            sql << "INSERT INTO `bench`(`id`,`name`,`amount`,`created`,`note`) VALUES ('" << id << "','" << name
                << "','" << amount << "','" << created << "'," << (nullNote ? "NULL" : "'note <" + id + "> & more'")
                << ");\n";
        }
        xml << "</table></database>\n";
        // Without the commit the server would roll the whole load back when the client
        // disconnects.
        sql << "COMMIT;\n";
    }

    // Each call opens a new connection that closes itself when the pointer goes, also when an
    // exception is thrown. Multi-statement mode is needed for the "USE ...; CREATE TABLE ..."
    // pairs. No default database is chosen, so other callers qualify their names.
    std::unique_ptr<MYSQL, decltype(&mysql_close)> connect()
    {
        std::unique_ptr<MYSQL, decltype(&mysql_close)> db(mysql_init(nullptr), &mysql_close);
        if (!mysql_real_connect(db.get(), host_.c_str(), login_.c_str(), password_.c_str(), nullptr,
                                static_cast<unsigned>(port_), nullptr, CLIENT_MULTI_STATEMENTS))
            throw std::runtime_error(mysql_error(db.get()));
        return db;
    }
    void session(const std::string& sql)
    {
        auto db = connect();
        if (mysql_query(db.get(), sql.c_str()) != 0)
            throw std::runtime_error(mysql_error(db.get()));
        // One call may carry several statements, and the result of each has to be taken in turn. A
        // statement that returns no rows gives a null result, hence the test before freeing.
        do {
            if (MYSQL_RES* r = mysql_store_result(db.get()))
                mysql_free_result(r);
        } while (mysql_next_result(db.get()) == 0);
    }
    // Returns the first column of the first row as text, or an empty string if there is no row or
    // the value is NULL. The result is declared after the connection and so is freed before it
    // closes.
    std::string scalar(const std::string& sql)
    {
        auto db = connect();
        if (mysql_query(db.get(), sql.c_str()) != 0)
            throw std::runtime_error(mysql_error(db.get()));
        std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(db.get()), &mysql_free_result);
        MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
        return row && row[0] ? row[0] : "";
    }

    // packetLimit_ keeps the server's earlier packet limit as text, ready to go back into the
    // destructor's SET statement.
    std::string host_, login_, password_, root_, packetLimit_;
    int port_ = 0;
};

// Returns null after marking the benchmark as skipped, so the caller has to return at once. A
// remembered failure also keeps later benchmarks from trying the setup again.
Fixture* fixture(benchmark::State& state)
{
    static std::unique_ptr<Fixture> made;
    static std::string failure;
    if (!made && failure.empty()) {
        try {
            made = std::make_unique<Fixture>();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!made)
        state.SkipWithError(failure.c_str());
    return made.get();
}

void BM_ImportDataDocument(benchmark::State& state)
{
    Fixture* f = fixture(state);
    if (!f)
        return;
    CoInitialize(nullptr);
    for (auto _ : state) {
        try {
            f->importDocument();
        } catch (const vexception& e) {
            state.SkipWithError("import failed");
            break;
        }
    }
    // The loads repeat over one table, so this also shows that each replaced the rows before it:
    // three that added up would leave 300,000.
    if (f->rowCount() != kRows)
        state.SkipWithError("the import did not load every row");
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ImportDataDocument)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MariadbClientInserts(benchmark::State& state)
{
    Fixture* f = fixture(state);
    if (!f)
        return;
    for (auto _ : state)
        f->runClient();
    // The script's own delete keeps this at kRows after three runs, whatever the import benchmark
    // left in the table.
    if (f->rowCount() != kRows)
        state.SkipWithError("the client did not load every row");
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_MariadbClientInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Seconds and peak memory for a document of one field of range(1) MiB in the form range(0).
void BM_ImportBigField(benchmark::State& state)
{
    Fixture* f = fixture(state);
    if (!f)
        return;
    CoInitialize(nullptr);
    // The number comes from the argument list below and follows the order of the enumerators: 0 is
    // Text, 1 Attribute, 2 Refused. Reordering them would change what each case measures.
    const auto form = static_cast<Fixture::BigField>(state.range(0));
    // Shifting by 20 turns MiB into bytes: 16 becomes 16,777,216.
    const size_t size = static_cast<size_t>(state.range(1)) << 20;
    f->writeBigField(form, size);
    for (auto _ : state) {
        // For the refused form the exception is the expected outcome and a normal return is the
        // failure; for the other two it is the reverse.
        try {
            f->importDocument("big.xml");
            if (form == Fixture::BigField::Refused)
                state.SkipWithError("a value too big for its column was taken");
        } catch (const vexception& e) {
            if (form != Fixture::BigField::Refused)
                state.SkipWithError(cstr(RunTime::clipForLog(e.toString(), 400), CP_UTF8).c_str());
            // The error names the statement, clipped: its text stays small whatever the field.
            else if (e.toString().size() > 64 * 1024)
                state.SkipWithError("the error text grows with the field");
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 204,800 is shown as 200 MiB. It is a high-water mark that
    // does not fall when memory is freed.
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// Three forms by four sizes make twelve cases, each imported once.
BENCHMARK(BM_ImportBigField)
    ->ArgNames({"form", "MiB"})
    ->ArgsProduct({{0, 1, 2}, {1, 4, 16, 64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
