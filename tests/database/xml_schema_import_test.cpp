// The schema import: tables, columns and keys from the document, the account it may create, and
// an existing table kept when its new definition is refused.
#include <gtest/gtest.h>

#include "xml_fixture.h"

namespace {

using xmltest::XmlTest;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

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
    void TearDown() override
    {
        for (const auto& account : accounts_)
            admin().exec("DROP USER IF EXISTS '" + account + "'@'%'");
        for (const auto& database : databases_)
            admin().exec("DROP DATABASE IF EXISTS `" + database + "`");
        XmlTest::TearDown();
    }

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
            provider.ImportSchema(writeFile("schema.xml", document), dbtest::widen(s.host), dbtest::widen(database),
                                  dbtest::widen(login.empty() ? s.login : login),
                                  dbtest::widen(login.empty() ? s.password : password), static_cast<int32_t>(s.port),
                                  L"", recreate, createAccount ? dbtest::widen(s.login) : L"",
                                  createAccount ? dbtest::widen(s.password) : L"");
            return std::wstring();
        } catch (const vexception& e) {
            return e.toString();
        }
    }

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
        databases_.push_back(dbtest::uniqueDatabaseName());
        return databases_.back();
    }

private:
    std::vector<std::string> accounts_;
    std::vector<std::string> databases_;
};

TEST_F(SchemaImport, CreatesDatabaseTablesKeysAndTheAccount)
{
    const std::string database = laterDatabase();
    const std::string account = newAccount();
    svctest::LogRecorder logs;
    const std::wstring failure = import(
        "<schema>" + countedTables +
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
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.text.find(L"s3cret"), std::wstring::npos) << cstr(line.text, CP_UTF8);

    const std::string site = createStatement(database, "site");
    for (const char* part : {"`a` int(10) unsigned NOT NULL AUTO_INCREMENT", "`b` varchar(20) NOT NULL DEFAULT 'it''s'",
                             "`c` timestamp NULL DEFAULT current_timestamp()",
                             "`d` varchar(20) NOT NULL DEFAULT 'current_timestamp'", "PRIMARY KEY (`a`,`b`)",
                             "UNIQUE KEY `by_c` (`c`)", "KEY `by_d` (`d` DESC)", "ENGINE=InnoDB"})
        EXPECT_NE(site.find(part), std::string::npos) << part << "\n" << site;
    EXPECT_EQ(site.find("unix"), std::string::npos) << site;
    EXPECT_EQ(createStatement(database, "unix_table"), "");
    EXPECT_EQ(admin().rows("SHOW TABLES FROM `" + database + "` LIKE 'odd`name'").size(), 1u);
    EXPECT_EQ(admin().rows("SELECT id, val FROM `" + database + "`.ms_jet_counter"), (Rows{{text("1"), text("0")}}));

    // The same account a second time: refused before anything is done.
    const std::string other = laterDatabase();
    EXPECT_EQ(import("<schema/>", other, true, account, "x", true).rfind(L"User " + dbtest::widen(account) +
                                                                              L" already exists\n",
                                                                          0),
              0u);
    EXPECT_EQ(admin().scalar("SHOW DATABASES LIKE '" + other + "'"), "");
}

TEST_F(SchemaImport, ReplacesExistingTablesAndKeepsOneWhoseDefinitionIsRefused)
{
    auto session = inDatabase();
    session.exec("CREATE TABLE t (id int, old_column varchar(5))");
    session.exec("INSERT INTO t VALUES (1, 'kept')");

    // A refused definition leaves the table, rows and all, and the tables before it are created.
    const std::wstring failure =
        import("<schema><table name='first'><column name='x' type='int' null='YES'/></table>"
               "<table name='t'><column name='id' type='no_such_type' null='YES'/></table></schema>",
               name(), false);
    EXPECT_NE(failure.find(L"no_such_type"), std::wstring::npos) << cstr(failure, CP_UTF8);
    EXPECT_NE(failure.find(L"Unable to call endElement()(MySQLSchemaImporter::endElement line "), std::wstring::npos);
    EXPECT_EQ(session.rows("SELECT id, old_column FROM t"), (Rows{{text("1"), text("kept")}}));
    EXPECT_NE(createStatement(name(), "first"), "");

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
    EXPECT_EQ(session.rows("SELECT COUNT(*) FROM t"), (Rows{{text("0")}}));
    EXPECT_EQ(session.rows("SHOW TABLES LIKE 'torvel_schema_import%'"), Rows{});

    // Without the counted tables the re-seeding fails after every table was created.
    admin().exec("DROP TABLE `" + name() + "`.tmpldata");
    const std::wstring reseed = import("<schema><table name='late'><column name='x' type='int' null='YES'/></table></schema>",
                                       name(), false);
    EXPECT_NE(reseed.find(L"tmpldata"), std::wstring::npos) << cstr(reseed, CP_UTF8);
    EXPECT_NE(createStatement(name(), "late"), "");
}

}  // namespace
