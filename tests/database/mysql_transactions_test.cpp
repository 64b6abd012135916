/*
 * Runs a MySQLDatabaseProvider against a live server and compares what it does with what it logs.
 * The fixture connects the provider as root to the test's own database, while separate sessions
 * look at the stored rows from outside and a recorder collects the logged statements. Tests drive
 * the provider's calls in sequence, then check its counters, the log lines or the tables. The
 * choice of password statement is checked without a server, from version strings alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "database/mysql_provider.h"
#include "db_fixture.h"
#include "support/checks.h"

namespace {

using dbtest::loggedLines;
using dbtest::widen;

using testsupport::narrow;

class ProviderOperationsTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        dbtest::connectAsRoot(provider, name());
    }

    // Asks the provider for its own connection id and kills that connection from the admin
    // session, so the provider's next statement fails. A failed ASSERT here leaves only this
    // helper, not the calling test.
    void killProviderSession()
    {
        RecordSetPtr id(provider.query(L"SELECT CONNECTION_ID()"));
        ASSERT_TRUE(id->next());
        admin().exec("KILL " + narrow(getFieldString(id, 0)));
    }

    // Reads through a session apart from the provider's, so rows of a transaction still open there
    // are not counted. The count comes back as text.
    std::string count(const std::string& table) { return inDatabase().scalar("SELECT COUNT(*) FROM " + table); }

    // Declared before the provider, so it is destroyed after it and still records during the
    // provider's destruction.
    svctest::LogRecorder logs;
    MySQLDatabaseProvider provider;
};

TEST_F(ProviderOperationsTest, TransactionsAreCountedPerCall)
{
    // InnoDB is named because the rollback below has to undo an insert, which a non-transactional
    // engine would keep.
    provider.execute(L"CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    provider.beginTrans();
    provider.beginTrans();
    provider.commit();
    // Two begins less one commit leave 1, and the log shows that an inner begin or commit still
    // sends its statement.
    EXPECT_EQ(provider.transactionDepth(), 1);
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute: START TRANSACTION").size(), 2u);
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute: COMMIT").size(), 1u);

    // From 1 the begin gives 2, the rollback 1 and the two commits -1: the count has no floor at
    // zero.
    provider.beginTrans();
    provider.execute(L"INSERT INTO t VALUES (1)");
    provider.rollback();
    EXPECT_EQ(count("t"), "0");
    provider.commit();
    provider.commit();
    EXPECT_EQ(provider.transactionDepth(), -1);

    // A failing begin leaves the count alone; a failing commit or rollback has lowered it already.
    killProviderSession();
    EXPECT_THROW(provider.beginTrans(), vexception);
    EXPECT_EQ(provider.transactionDepth(), -1);
    EXPECT_THROW(provider.commit(), vexception);
    EXPECT_EQ(provider.transactionDepth(), -2);
    EXPECT_THROW(provider.rollback(), vexception);
    EXPECT_EQ(provider.transactionDepth(), -3);
    // Neither connecting nor closing resets it.
    dbtest::connectAsRoot(provider, name());
    EXPECT_EQ(provider.transactionDepth(), -3);
}

TEST_F(ProviderOperationsTest, IdentifiersRiseAndStayUniqueAcrossConnections)
{
    provider.execute(L"CREATE TABLE ms_jet_counter (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, val INT)");
    const uint64_t first = provider.generateNextId();
    const uint64_t second = provider.generateNextId();
    EXPECT_GT(second, first);
    // One row after two draws: drawing does not leave a row behind for each identifier.
    EXPECT_EQ(count("ms_jet_counter"), "1");

    constexpr int perConnection = 200;
    // One vector per thread, so the threads share no container and need no lock.
    std::vector<uint64_t> drawn[2];
    std::vector<std::thread> callers;
    for (auto& ids : drawn)
        callers.emplace_back([&ids, this] {
            MySQLDatabaseProvider own;
            dbtest::connectAsRoot(own, name());
            for (int i = 0; i < perConnection; ++i)
                ids.push_back(own.generateNextId());
        });
    for (auto& caller : callers)
        caller.join();
    // The set drops duplicates, so 2 * 200 = 400 entries remain only if no identifier was drawn
    // twice.
    std::set<uint64_t> all(drawn[0].begin(), drawn[0].end());
    all.insert(drawn[1].begin(), drawn[1].end());
    EXPECT_EQ(all.size(), 2u * perConnection);
    EXPECT_GT(*all.begin(), second);
}

TEST_F(ProviderOperationsTest, ReplaceStoresOverTheKeyAndRefusesAnythingButInsert)
{
    provider.execute(L"CREATE TABLE misc (param VARCHAR(64) PRIMARY KEY, val TEXT)");
    // Lower-case insert is accepted as well; only that word is exchanged and the rest is sent as
    // written.
    provider.replace(L"", L"insert into misc (param, val) VALUES ('a', 'one')");
    provider.replace(L"DELETE FROM misc WHERE param = 'a'", L"INSERT INTO misc (param, val) VALUES ('a', 'two')");
    // GROUP_CONCAT joins the values of all rows, so a bare "two" proves both a single row and the
    // newer value.
    EXPECT_EQ(inDatabase().scalar("SELECT GROUP_CONCAT(val) FROM misc"), "two");
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute: REPLACE"),
              (std::vector<std::wstring>{
                  L"MySQLDatabaseProvider Execute: REPLACE into misc (param, val) VALUES ('a', 'one')",
                  L"MySQLDatabaseProvider Execute: REPLACE INTO misc (param, val) VALUES ('a', 'two')"}));

    // A bare keyword, a leading space and another verb: INSERT has to stand at the very start with
    // something after it.
    for (const wchar_t* refused : {L"INSERT", L" INSERT INTO misc VALUES ('b', 'x')", L"UPDATE misc SET val = 'x'"}) {
        const size_t sent = loggedLines(logs, L"MySQLDatabaseProvider Execute").size();
        try {
            provider.replace(L"", refused);
            ADD_FAILURE() << narrow(refused);
        } catch (const vexception& e) {
            EXPECT_EQ(e.message, std::wstring(L"Can't execute replace(). Invalid INSERT request: ") + refused);
        }
        EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute").size(), sent) << "nothing is sent";
    }
}

TEST_F(ProviderOperationsTest, TableExistsMatchesAsAPattern)
{
    // The X lets ip_pool match through its underscore, a one-character wildcard. The name with a
    // quote must give false, not a syntax error.
    provider.execute(L"CREATE TABLE ipXpool (id INT)");
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"ipXpool", true}, {L"missing", false}, {L"ip_pool", true}, {L"ip'pool", false}, {L"%", true}};
    for (const auto& [table, exists] : cases)
        EXPECT_EQ(provider.tableExists(table), exists) << narrow(table);
}

TEST(PasswordStatement, FormFollowsTheServer)
{
    // MariaDB gets the SET PASSWORD form whatever its number; otherwise 5.7.6 is the first version
    // to get ALTER USER.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"10.11.6-MariaDB", false}, {L"5.5.5-10.11.6-MariaDB", false},
        {L"8.0.35", true},           {L"5.7.6", true},
        {L"5.7.5", false},           {L"5.6.51", false},
    };
    for (const auto& [version, alterUser] : cases)
        EXPECT_EQ(passwordStatement(version, L"p"),
                  alterUser ? L"ALTER USER USER() IDENTIFIED BY 'p'" : L"SET PASSWORD = PASSWORD('p')")
            << narrow(version);
}

TEST_F(ProviderOperationsTest, SetPasswordChangesTheConnectedAccountAndLogsNoPassword)
{
    const std::string user = name().substr(0, 32);
    admin().exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'Old-Pw-1'");
    // Accounts belong to the server, not to the test's database, so this guard drops the user on
    // every way out of the test. It is declared before the providers and therefore runs after they
    // are destroyed.
    struct DropUser {
        dbtest::Session& admin;
        std::string user;
        ~DropUser() { admin.exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"); }
    } dropUser{admin(), user};

    const auto s = settings();
    MySQLDatabaseProvider account;
    account.connect(widen(s.host), L"", widen(user), L"Old-Pw-1", static_cast<int32_t>(s.port), L"");
    // The quote, backslash, semicolon and comment dashes would end or cut the statement if they
    // were sent unescaped.
    const std::wstring newPassword = L"New'Pw\\2;--";
    account.setPassword(newPassword);
    // Holds only on a server for which the SET PASSWORD form is chosen.
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute: SET PASSWORD"),
              std::vector<std::wstring>{L"MySQLDatabaseProvider Execute: SET PASSWORD = PASSWORD('*')"});
    // The search stops before the backslash and includes just the start of the password up to its
    // quote, so a partly masked line is found too.
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.text.find(L"New'"), std::wstring::npos) << narrow(line.text);

    MySQLDatabaseProvider again;
    again.connect(widen(s.host), L"", widen(user), newPassword, static_cast<int32_t>(s.port), L"");
    EXPECT_TRUE(again.ping());
    EXPECT_THROW(again.connect(widen(s.host), L"", widen(user), L"Old-Pw-1", static_cast<int32_t>(s.port), L""),
                 VDatabase::ConnectException);
}

}  // namespace
