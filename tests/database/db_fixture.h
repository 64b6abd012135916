// The private database server of the tests (started by scripts/mariadb, found through the
// TORVEL_DB_* variables) and a database of its own for every test.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "panel_stub.h"

namespace dbtest {

struct ServerSettings {
    std::string host;
    unsigned port = 0;
    std::string socket;
    std::string login;
    std::string password;
};

inline std::string envOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The server the tests talk to; fails the test when scripts/mariadb has not exported it.
inline ServerSettings server()
{
    ServerSettings s;
    s.host = envOr("TORVEL_DB_HOST", "");
    s.port = static_cast<unsigned>(std::strtoul(envOr("TORVEL_DB_PORT", "0").c_str(), nullptr, 10));
    s.socket = envOr("TORVEL_DB_SOCK", "");
    s.login = envOr("TORVEL_DB_LOGIN", "");
    s.password = envOr("TORVEL_DB_PASSWD", "");
    if (s.host.empty() || s.port == 0 || s.login.empty())
        throw std::runtime_error(
            "no test database server: run `eval \"$(scripts/mariadb start build/linux/mariadb)\"` "
            "or scripts/test, which export TORVEL_DB_HOST, TORVEL_DB_PORT, TORVEL_DB_SOCK, "
            "TORVEL_DB_LOGIN and TORVEL_DB_PASSWD");
    return s;
}

// A bare client session, beside the code under test: sets up and checks what the tests need.
class Session {
public:
    Session() : Session(server()) {}
    explicit Session(const ServerSettings& s, const std::string& database = {}) : db_(mysql_init(nullptr), &mysql_close)
    {
        if (!db_)
            throw std::runtime_error("mysql_init failed");
        if (!mysql_real_connect(db_.get(), s.host.c_str(), s.login.c_str(), s.password.c_str(),
                                database.empty() ? nullptr : database.c_str(), s.port, nullptr, 0))
            throw std::runtime_error("test session cannot connect: " + std::string(mysql_error(db_.get())));
        exec("SET NAMES 'utf8mb4'");
    }

    void exec(const std::string& sql)
    {
        if (mysql_real_query(db_.get(), sql.data(), sql.size()) != 0)
            throw std::runtime_error("test statement failed: " + sql + ": " + mysql_error(db_.get()));
        // Drain any result so the session stays usable.
        if (MYSQL_RES* r = mysql_store_result(db_.get()))
            mysql_free_result(r);
    }

    // Rows of a query; a NULL field is nullopt.
    std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql)
    {
        if (mysql_real_query(db_.get(), sql.data(), sql.size()) != 0)
            throw std::runtime_error("test query failed: " + sql + ": " + mysql_error(db_.get()));
        std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(db_.get()),
                                                                        &mysql_free_result);
        std::vector<std::vector<std::optional<std::string>>> out;
        if (!result)
            return out;
        const unsigned columns = mysql_num_fields(result.get());
        while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            auto& line = out.emplace_back();
            for (unsigned i = 0; i < columns; ++i)
                line.push_back(row[i] ? std::optional<std::string>(std::string(row[i], lengths[i])) : std::nullopt);
        }
        return out;
    }

    // The first field of the first row; empty when there is none or it is NULL.
    std::string scalar(const std::string& sql)
    {
        auto r = rows(sql);
        return r.empty() || r[0].empty() || !r[0][0] ? std::string() : *r[0][0];
    }

    unsigned long threadId() { return mysql_thread_id(db_.get()); }
    MYSQL* handle() { return db_.get(); }

private:
    std::unique_ptr<MYSQL, decltype(&mysql_close)> db_;
};

// A database name no other test process uses at the same time.
inline std::string uniqueDatabaseName()
{
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return "torvel_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(static_cast<unsigned long long>(ticks) % 1000000007ULL);
}

inline std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Connects a provider to the test server by TCP, as root, with the database given (none when empty).
template <typename Provider>
void connectAsRoot(Provider& provider, const std::string& database)
{
    const ServerSettings s = server();
    provider.connect(widen(s.host), widen(database), widen(s.login), widen(s.password), static_cast<int32_t>(s.port),
                     L"");
}

// The log lines recorded so far that begin with the prefix, in order.
inline std::vector<std::wstring> loggedLines(const svctest::LogRecorder& recorder, const std::wstring& prefix)
{
    std::vector<std::wstring> found;
    for (const auto& line : recorder.lines())
        if (line.text.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.text);
    return found;
}

// Every test gets a fresh, empty database `name()` and a root session `admin()`; the database is
// dropped when the test ends.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_ = server();
        admin_ = std::make_unique<Session>(settings_);
        name_ = uniqueDatabaseName();
        admin_->exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    }

    void TearDown() override
    {
        if (admin_ && !name_.empty())
            admin_->exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    }

    const std::string& name() const { return name_; }
    std::wstring wname() const { return widen(name_); }
    const ServerSettings& settings() const { return settings_; }
    Session& admin() { return *admin_; }
    // A root session whose current database is the test's own.
    Session inDatabase() { return Session(settings_, name_); }

private:
    ServerSettings settings_;
    std::unique_ptr<Session> admin_;
    std::string name_;
};

}  // namespace dbtest
