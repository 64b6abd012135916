// 10,000 single-row inserts and one 10,000-row select through the MySQL provider, next to the same
// statements through Connector/C called directly. Needs the private server of scripts/mariadb;
// figures worth comparing come from an optimised build without sanitizers:
//
//   eval "$(scripts/mariadb start build/linux/mariadb)"; build/linux/tests/benchmarks/database_bench
#include <benchmark/benchmark.h>

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "database/mysql_provider.h"

namespace {

// Four benchmarks make two pairs, one inserting kRows rows and one reading kRows rows back, each
// through MySQLDatabaseProvider and through plain client calls. They share one Setup object, built
// on the first call of setup(), which creates the database, fills the table to be read and keeps
// an administrative connection. Every benchmark opens its own connection before its timed loop, so
// connecting is not measured. The insert pair empties its table through the administrative
// connection while the clock is paused; the table for reading is filled once and left unchanged.
constexpr int kRows = 10000;

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // string, which Setup can test for.
    return value ? value : "";
}

// Each byte becomes one wide character with no decoding, so this holds for ASCII text.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A private machine root, and a database of the benchmark's own with its tables, all gone at exit.
class Setup {
public:
    Setup()
    {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/torvel-dbbench-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("WINAPI_ROOT", root_.c_str(), 1);
        host_ = env("TORVEL_DB_HOST");
        // strtoul gives 0 for empty or non-numeric text, so the check for port 0 below covers
        // both.
        port_ = static_cast<unsigned>(std::strtoul(env("TORVEL_DB_PORT").c_str(), nullptr, 10));
        login_ = env("TORVEL_DB_LOGIN");
        password_ = env("TORVEL_DB_PASSWD");
        if (host_.empty() || port_ == 0) {
            std::fprintf(stderr, "no database server: eval \"$(scripts/mariadb start build/linux/mariadb)\" first\n");
            std::exit(1);
        }
        // The process id keeps two runs against one server in separate databases.
        name_ = "torvel_bench_" + std::to_string(getpid());
        // Connects without a default database because the benchmark's own does not exist yet; the
        // statements below therefore qualify their table names.
        admin_ = connectBare("");
        run(admin_, "CREATE DATABASE " + name_ + " CHARACTER SET utf8");
        run(admin_, "CREATE TABLE " + name_ + ".inserted (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64))");
        run(admin_, "CREATE TABLE " + name_ + ".selected (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64))");
        std::string insert = "INSERT INTO " + name_ + ".selected (v) VALUES ";
        // Builds one multi-row statement, so filling the table takes a single round trip. The
        // first row has no comma before it: ('value 0'),('value 1') and so on up to 'value 9999'.
        for (int i = 0; i < kRows; ++i)
            insert += (i ? ",('value " : "('value ") + std::to_string(i) + "')";
        run(admin_, insert);
    }

    // Runs when the static object in setup() is destroyed at normal exit. The drop goes through
    // admin_, so it has to come before the close.
    ~Setup()
    {
        run(admin_, "DROP DATABASE IF EXISTS " + name_);
        mysql_close(admin_);
        std::filesystem::remove_all(root_);
    }

    // The caller owns the returned connection and must close it with mysql_close. A failed
    // connection ends the process, so callers need no null check.
    MYSQL* connectBare(const std::string& database) const
    {
        MYSQL* db = mysql_init(nullptr);
        if (!mysql_real_connect(db, host_.c_str(), login_.c_str(), password_.c_str(),
                                database.empty() ? nullptr : database.c_str(), port_, nullptr, 0)) {
            std::fprintf(stderr, "connect: %s\n", mysql_error(db));
            std::exit(1);
        }
        // These session settings belong to this connection alone and are made before it is
        // returned, outside the timed loops.
        run(db, "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
        run(db, "SET NAMES 'utf8'");
        return db;
    }

    void connect(MySQLDatabaseProvider& provider) const
    {
        provider.connect(widen(host_), widen(name_), widen(login_), widen(password_), static_cast<int32_t>(port_), L"");
    }

    // Sends the statement and ends the process on failure, but fetches no result. After a
    // statement that returns rows, the caller has to take the result before sending another on the
    // same connection, as the select benchmarks do.
    static void run(MYSQL* db, const std::string& sql)
    {
        if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(db));
            std::exit(1);
        }
    }

    const std::string& name() const { return name_; }
    MYSQL* admin() const { return admin_; }

private:
    std::string root_, host_, login_, password_, name_;
    unsigned port_ = 0;
    // Owned by this object: opened in the constructor, closed in the destructor.
    MYSQL* admin_ = nullptr;
};

Setup& setup()
{
    // Built on first use, so listing the benchmarks without running them needs no server.
    static Setup instance;
    return instance;
}

// The table name is unqualified, so the connection must have the benchmark's database as its
// default. For i = 7 the row's value is 'value 7'.
std::string insertStatement(int i) { return "INSERT INTO inserted (v) VALUES ('value " + std::to_string(i) + "')"; }

void BM_InsertsThroughProvider(benchmark::State& state)
{
    MySQLDatabaseProvider provider;
    setup().connect(provider);
    // The statements are built and widened before the loop, so the timing covers their execution
    // and not their making.
    std::vector<std::wstring> statements;
    for (int i = 0; i < kRows; ++i)
        statements.push_back(widen(insertStatement(i)));
    for (auto _ : state) {
        // Each round starts from an empty table; otherwise later rounds would insert into one
        // already holding the rows of earlier rounds.
        state.PauseTiming();
        Setup::run(setup().admin(), "TRUNCATE TABLE " + setup().name() + ".inserted");
        state.ResumeTiming();
        for (const std::wstring& statement : statements)
            provider.execute(statement);
    }
}
// Fixed at five rounds, which makes 5 x 10,000 = 50,000 timed inserts.
BENCHMARK(BM_InsertsThroughProvider)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InsertsThroughBareLibrary(benchmark::State& state)
{
    MYSQL* db = setup().connectBare(setup().name());
    std::vector<std::string> statements;
    for (int i = 0; i < kRows; ++i)
        statements.push_back(insertStatement(i));
    for (auto _ : state) {
        state.PauseTiming();
        Setup::run(setup().admin(), "TRUNCATE TABLE " + setup().name() + ".inserted");
        state.ResumeTiming();
        for (const std::string& statement : statements)
            Setup::run(db, statement);
    }
    mysql_close(db);
}
BENCHMARK(BM_InsertsThroughBareLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SelectThroughProvider(benchmark::State& state)
{
    MySQLDatabaseProvider provider;
    setup().connect(provider);
    for (auto _ : state) {
        // The record set goes out of scope inside the iteration, so its release is timed too, as
        // mysql_free_result is in the bare version.
        RecordSetPtr rows(provider.query(L"SELECT id, v FROM selected"));
        while (rows->next()) {
            std::wstring id = getFieldString(rows, 0);
            std::wstring value = getFieldString(rows, 1);
            benchmark::DoNotOptimize(id);
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(BM_SelectThroughProvider)->Unit(benchmark::kMillisecond);

void BM_SelectThroughBareLibrary(benchmark::State& state)
{
    MYSQL* db = setup().connectBare(setup().name());
    for (auto _ : state) {
        Setup::run(db, "SELECT id, v FROM selected");
        // Brings the whole result to the client before the first row is read. The row pointers
        // lead into this result's memory, so fields are copied out before it is freed.
        MYSQL_RES* result = mysql_store_result(db);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            // A NULL column would arrive as a null pointer. Neither column has one here: id is the
            // primary key and Setup gave each row a value.
            std::string id = row[0];
            std::string value = row[1];
            benchmark::DoNotOptimize(id);
            benchmark::DoNotOptimize(value);
        }
        mysql_free_result(result);
    }
    mysql_close(db);
}
BENCHMARK(BM_SelectThroughBareLibrary)->Unit(benchmark::kMillisecond);

// The same, with each field widened to the wide text that the rest of the system holds, as any
// caller of the bare library here would have to: this is the part of the provider's cost that
// its interface asks for.
void BM_SelectThroughBareLibraryToWideText(benchmark::State& state)
{
    MYSQL* db = setup().connectBare(setup().name());
    for (auto _ : state) {
        Setup::run(db, "SELECT id, v FROM selected");
        MYSQL_RES* result = mysql_store_result(db);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            // The lengths belong to the row just fetched, so they are asked for again after each
            // fetch.
            const unsigned long* lengths = mysql_fetch_lengths(result);
            std::wstring id(row[0], row[0] + lengths[0]);
            std::wstring value(row[1], row[1] + lengths[1]);
            benchmark::DoNotOptimize(id);
            benchmark::DoNotOptimize(value);
        }
        mysql_free_result(result);
    }
    mysql_close(db);
}
BENCHMARK(BM_SelectThroughBareLibraryToWideText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
