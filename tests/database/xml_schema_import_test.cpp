// The schema import: tables, columns and keys from the document, the account it may create, and
// an existing table kept when its new definition is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "xml_fixture.h"

namespace {

using xmltest::XmlTest;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Wraps a literal in the optional that query rows hold, so expected rows can be written as brace
// lists and compared whole.
std::optional<std::string> text(const char* value) { return std::string(value); }

// The counted tables the re-seeding reads, as a schema document declares them.
const std::string countedTables =
    "<table name='clients'><column name='pool_id' type='int(10) unsigned' null='YES'/></table>"
    "<table name='ip_pool'><column name='id' type='int(10) unsigned' null='NO'/></table>"
    "<table name='limits'><column name='id' type='int' null='YES'/></table>"
    "<table name='parameters'><column name='id' type='int' null='YES'/></table>"
    "<table name='permissions'><column name='id' type='int' null='YES'/></table>"
    "<table name='repository'><column name='rep_id' type='int' null='YES'/></table>"
    "<table name='tmpldata'><column name='tmpl_id' type='int' null='YES'/></table>";

class SchemaImport : public XmlTest {
protected:
    // IF EXISTS is needed because names are registered before anything is created: a test may stop
    // early, or have an import refused before its database exists.
    void TearDown() override
    {
        for (const auto& account : accounts_)
            admin().exec("DROP USER IF EXISTS '" + account + "'@'%'");
        for (const auto& database : databases_)
            admin().exec("DROP DATABASE IF EXISTS `" + database + "`");
        XmlTest::TearDown();
    }

    // The number is the count of accounts so far, read before the push: process 4711 gets
    // torvel_u4711_0, then torvel_u4711_1. Registering the name here lets TearDown drop the
    // account even after a failed check.
    std::string newAccount()
    {
        accounts_.push_back("torvel_u" + std::to_string(::getpid()) + "_" + std::to_string(accounts_.size()));
        return accounts_.back();
    }

    // Imports as the login (root when empty), creating it through root when asked; the failure's
    // full text, or empty on success.
    std::wstring import(const std::string& document, const std::string& database, bool recreate,
                        const std::string& login = {}, const std::string& password = {}, bool createAccount = false)
    {
        const auto& s = settings();
        MySQLDatabaseProvider provider;
        try {
            // Login and password are replaced together, so a password given without a login is
            // ignored. The last two arguments carry the administrator's credentials and stay empty
            // unless an account is to be created.
            provider.ImportSchema(writeFile("schema.xml", document), dbtest::widen(s.host), dbtest::widen(database),
                                  dbtest::widen(login.empty() ? s.login : login),
                                  dbtest::widen(login.empty() ? s.password : password), static_cast<int32_t>(s.port),
                                  L"", recreate, createAccount ? dbtest::widen(s.login) : L"",
                                  createAccount ? dbtest::widen(s.password) : L"");
            return std::wstring();
        } catch (const vexception& e) {
            // The tests search this text for the function an error passed through as well as for
            // its message. Exceptions of other types are not caught here and fail the test.
            return e.toString();
        }
    }

    // SHOW CREATE TABLE is an error for an absent table, so presence is asked first and absence
    // becomes an empty string. The statement itself is the second column of the row.
    std::string createStatement(const std::string& database, const std::string& table)
    {
        if (admin().rows("SHOW TABLES FROM `" + database + "` LIKE '" + table + "'").empty())
            return std::string();
        auto rows = admin().rows("SHOW CREATE TABLE `" + database + "`.`" + table + "`");
        return rows.empty() ? std::string() : rows[0][1].value_or("");
    }

    // A database name that is dropped at the end, whoever created it.
    std::string laterDatabase()
    {
        // Reserves a name and creates nothing, so a test can also check that an import left the
        // database uncreated.
        databases_.push_back(dbtest::uniqueDatabaseName());
        return databases_.back();
    }

private:
    // Its size numbers the next account, so removing an entry during a test could hand out a name
    // twice.
    std::vector<std::string> accounts_;
    std::vector<std::string> databases_;
};

TEST_F(SchemaImport, CreatesDatabaseTablesKeysAndTheAccount)
{
    const std::string database = laterDatabase();
    const std::string account = newAccount();
    // Has to exist before the import runs, or the grant line would not be recorded.
    svctest::LogRecorder logs;
    // Column d has the default that c uses as a function, but in a varchar it must stay a quoted
    // string, and its lower-case yes leaves it NOT NULL. The two PRIMARY entries join into one key
    // in document order. by_d gives neither non_unique nor Collation and becomes a plain
    // descending key, while by_c with non_unique 0 is unique.
    const std::wstring failure =
        import("<schema>" + countedTables +
                   "<table name='site'>"
                   "<column name='a' type='int(10) unsigned' null='NO' extra='auto_increment'/>"
                   "<column name='b' type='varchar(20)' null='NO' default=\"it's\"/>"
                   "<column name='c' type='timestamp' null='YES' default='CURRENT_TIMESTAMP'/>"
                   "<column name='d' type='varchar(20)' null='yes' default='current_timestamp' platform='WIN'/>"
                   "<column name='unix_only' type='int' null='YES' platform='UNIX'/>"
                   "<index key_name='PRIMARY' column_name='a' non_unique='0' Collation='A'/>"
                   "<index key_name='PRIMARY' column_name='b' non_unique='0' Collation='A'/>"
                   "<index key_name='by_c' column_name='c' non_unique='0' Collation='A'/>"
                   "<index key_name='by_d' column_name='d'/>"
                   "<index key_name='unix_key' column_name='a' platform='UNIX'/>"
                   "</table>"
                   "<table name='unix_table' platform='UNIX'><column name='x' type='int' null='YES'/></table>"
                   "<table name='odd`name'><column name='x' type='int' null='YES'/></table>"
                   "</schema>",
               database, true, account, "s3cret'pw", true);
    ASSERT_EQ(failure, L"") << cstr(failure, CP_UTF8);
    EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM mysql.user WHERE User = '" + account + "' AND Host = '%'"), "1");
    EXPECT_NE(admin().scalar("SHOW GRANTS FOR '" + account + "'@'%'").find("GRANT ALL PRIVILEGES ON *.*"),
              std::string::npos);

    // The grant is logged with the account and host but not the password.
    const auto grants = dbtest::loggedLines(logs, L"SQL: GRANT");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0], L"SQL: GRANT ALL PRIVILEGES ON *.* TO '" + dbtest::widen(account) +
                             L"'@'%' IDENTIFIED BY '*' WITH GRANT OPTION");
    // Looks for the part of the password before its quote, so a leak is found however the quote
    // was escaped in the line.
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.text.find(L"s3cret"), std::wstring::npos) << cstr(line.text, CP_UTF8);

    const std::string site = createStatement(database, "site");
    for (const char* part :
         {"`a` int(10) unsigned NOT NULL AUTO_INCREMENT", "`b` varchar(20) NOT NULL DEFAULT 'it''s'",
          "`c` timestamp NULL DEFAULT current_timestamp()", "`d` varchar(20) NOT NULL DEFAULT 'current_timestamp'",
          "PRIMARY KEY (`a`,`b`)", "UNIQUE KEY `by_c` (`c`)", "KEY `by_d` (`d` DESC)", "ENGINE=InnoDB"})
        EXPECT_NE(site.find(part), std::string::npos) << part << "\n" << site;
    // One search covers both the column unix_only and the index unix_key, which are marked for the
    // other platform.
    EXPECT_EQ(site.find("unix"), std::string::npos) << site;
    EXPECT_EQ(createStatement(database, "unix_table"), "");
    // An unescaped backtick would end the quoted identifier early, so finding the table under this
    // name shows that the importer escaped it.
    EXPECT_EQ(admin().rows("SHOW TABLES FROM `" + database + "` LIKE 'odd`name'").size(), 1u);
    // With every counted table empty, the counter is seeded at 1.
    EXPECT_EQ(admin().rows("SELECT id, val FROM `" + database + "`.ms_jet_counter"), (Rows{{text("1"), text("0")}}));

    // The same account a second time: refused before anything is done.
    const std::string other = laterDatabase();
    EXPECT_EQ(import("<schema/>", other, true, account, "x", true)
                  .rfind(L"User " + dbtest::widen(account) + L" already exists\n", 0),
              0u);
    // The missing database shows that the account is checked before the database is created.
    EXPECT_EQ(admin().scalar("SHOW DATABASES LIKE '" + other + "'"), "");
}

// Four imports run against one database, each on the tables the one before left, so their order
// matters: two are refused, one is accepted, and the last fails after its tables were created.
TEST_F(SchemaImport, ReplacesExistingTablesAndKeepsOneWhoseDefinitionIsRefused)
{
    auto session = inDatabase();
    session.exec("CREATE TABLE t (id int, old_column varchar(5))");
    session.exec("INSERT INTO t VALUES (1, 'kept')");

    // A refused definition leaves the table, rows and all, and no table of the document is swapped in.
    const std::wstring failure = import(
        "<schema><table name='first'><column name='x' type='int' null='YES'/></table>"
        "<table name='t'><column name='id' type='no_such_type' null='YES'/></table></schema>",
        name(), false);
    EXPECT_NE(failure.find(L"no_such_type"), std::wstring::npos) << cstr(failure, CP_UTF8);
    EXPECT_NE(failure.find(L"Unable to create the tables of the schema(MySQLSchemaImporter::createTables line "),
              std::wstring::npos);
    EXPECT_EQ(session.rows("SELECT id, old_column FROM t"), (Rows{{text("1"), text("kept")}}));
    // This table was acceptable and came earlier in the document, yet it is absent: nothing is
    // swapped in until the last definition has been accepted.
    EXPECT_EQ(createStatement(name(), "first"), "");
    EXPECT_EQ(session.rows("SHOW TABLES LIKE 'torvel_schema_import%'"), Rows{});

    // A table without columns is refused the same way.
    EXPECT_NE(import("<schema><table name='t'/></schema>", name(), false), L"");
    EXPECT_EQ(session.rows("SELECT id, old_column FROM t"), (Rows{{text("1"), text("kept")}}));

    // An accepted definition replaces the table, and no scratch table stays behind.
    EXPECT_EQ(import("<schema>" + countedTables +
                         "<table name='t'><column name='id' type='int' null='NO'/>"
                         "<column name='new_column' type='int' null='YES'/></table></schema>",
                     name(), false),
              L"");
    EXPECT_NE(createStatement(name(), "t").find("`new_column`"), std::string::npos);
    // No rows: the old table was replaced rather than altered, so its row went with it.
    EXPECT_EQ(session.rows("SELECT COUNT(*) FROM t"), (Rows{{text("0")}}));
    EXPECT_EQ(session.rows("SHOW TABLES LIKE 'torvel_schema_import%'"), Rows{});

    // Without the counted tables the re-seeding fails after every table was created.
    admin().exec("DROP TABLE `" + name() + "`.tmpldata");
    const std::wstring reseed =
        import("<schema><table name='late'><column name='x' type='int' null='YES'/></table></schema>", name(), false);
    // An error from the import does not by itself mean an unchanged database: re-seeding comes
    // after the swap, so this failure leaves the new table in place.
    EXPECT_NE(reseed.find(L"tmpldata"), std::wstring::npos) << cstr(reseed, CP_UTF8);
    EXPECT_NE(createStatement(name(), "late"), "");
}

// Without the recreate flag a document replaces exactly its own tables, and only when it is whole
// and every definition was accepted: look-alike names, names of the scratch tables and documents
// cut short or refused, each against a database of its own.
TEST_F(SchemaImport, SwapReplacesExactlyTheDocumentsTablesAndOnlyAWholeDocument)
{
    // In the scratch-name case suffix 1 is taken by the database and suffix 2 by the document, so
    // the importer has to find other names for its own tables. Of the four existing tables the two
    // also declared are replaced, and the two with suffix 1 keep their row.
    const struct {
        const char* what;
        std::vector<std::string> existing;  // each holds one row, 'old'
        std::vector<std::string> declared;
        bool cut;                           // the document ends inside its last table
        bool refused;                       // the last table's type is unknown to the server
        std::vector<std::string> replaced;  // existing tables that hold the document's definition afterwards
    } cases[] = {
        {"an underscore is not a wildcard", {"sitexlog"}, {"site_log"}, false, false, {}},
        {"a percent sign is not a wildcard", {"ipABCpool"}, {"ip%pool"}, false, false, {}},
        {"a backslash escapes nothing", {"ab"}, {"a\\b"}, false, false, {}},
        {"letter case tells tables apart", {"SITE_LOG"}, {"site_log"}, false, false, {}},
        {"an existing table is replaced", {"t", "other"}, {"t"}, false, false, {"t"}},
        {"scratch names are the document's or the database's own",
         {"torvel_schema_import_new", "torvel_schema_import_new_1", "torvel_schema_import_old_1", "t"},
         {"torvel_schema_import_new", "torvel_schema_import_new_2", "torvel_schema_import_old_2", "t"},
         false,
         false,
         {"torvel_schema_import_new", "t"}},
        {"a table declared twice takes its last definition", {"t"}, {"t", "t"}, false, false, {"t"}},
        {"a document cut short changes nothing", {"t", "u"}, {"t", "u"}, true, false, {}},
        {"a refused definition changes nothing", {"t", "u"}, {"t", "u", "v"}, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string database = laterDatabase();
        admin().exec("CREATE DATABASE `" + database + "` CHARACTER SET utf8");
        dbtest::Session session(settings(), database);
        // No document below declares the counted tables and the re-seeding fails without them, so
        // they must be there beforehand.
        xmltest::createCountedTables(session);
        // The highest identifier in use is 40 and the counter stands at 41, one above it; each
        // import, accepted or refused, must leave 41.
        session.exec("INSERT INTO clients VALUES (40, 'old')");
        session.exec("INSERT INTO ms_jet_counter VALUES (41, 0)");
        for (const auto& table : c.existing) {
            // Old tables have just the column v and declared ones just id, so asking for id
            // afterwards tells which definition a table holds.
            session.exec("CREATE TABLE `" + table + "` (v varchar(20))");
            session.exec("INSERT INTO `" + table + "` VALUES ('old')");
        }
        std::string document = "<schema>";
        for (size_t i = 0; i < c.declared.size(); ++i) {
            // The last table alone is refused or cut, so those before it are complete: with t, u
            // and v, the unknown type turns up in v after t and u were acceptable.
            const bool last = i + 1 == c.declared.size();
            document += "<table name='" + c.declared[i] + "'><column name='id' type='" +
                        (last && c.refused ? "no_such_type" : "int") + "' null='YES'/>";
            // Stops after the column, with both the table and the schema element still open.
            if (last && c.cut)
                break;
            document += "</table>";
        }
        if (!c.cut)
            document += "</schema>";

        const std::wstring failure = import(document, database, false);
        EXPECT_EQ(failure.empty(), !c.cut && !c.refused) << cstr(failure, CP_UTF8);

        // Comparing whole sets catches a lost table and a leftover scratch table alike. Declared
        // names join on success alone, and the set absorbs names that already existed or were
        // declared twice.
        std::set<std::string> expected = {"clients",     "ip_pool",    "limits",   "parameters",
                                          "permissions", "repository", "tmpldata", "ms_jet_counter"};
        expected.insert(c.existing.begin(), c.existing.end());
        if (failure.empty())
            expected.insert(c.declared.begin(), c.declared.end());
        std::set<std::string> present;
        for (const auto& row : session.rows("SHOW TABLES"))
            present.insert(row[0].value_or(""));
        EXPECT_EQ(present, expected);
        // Whatever happened, the counter stands above every identifier kept.
        EXPECT_EQ(session.rows("SELECT id FROM ms_jet_counter"), (Rows{{text("41")}}));
        for (const auto& table : c.existing) {
            const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), table) != c.replaced.end();
            // The pattern id holds no wildcard, so it matches that one column or nothing.
            EXPECT_EQ(session.rows("SHOW COLUMNS FROM `" + table + "` LIKE 'id'").size(), replaced ? 1u : 0u) << table;
            if (!replaced) {
                EXPECT_EQ(session.rows("SELECT v FROM `" + table + "`"), (Rows{{text("old")}})) << table;
            }
        }
    }
}

}  // namespace
