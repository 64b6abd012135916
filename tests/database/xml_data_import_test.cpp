// The data import: values as the document gives them, platform filters, the counter re-seeded
// above every counted identifier, and hostile or faulty documents refused with nothing changed.
#include <gtest/gtest.h>

#include "core/strings.h"
#include "support/checks.h"
#include "xml_fixture.h"

namespace {

using xmltest::createCountedTables;
using xmltest::XmlTest;

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Keeps a session of its own open beside the import, which connects separately, so the checks see
// only what the import has committed. Table t starts with two old rows, which lets a test tell a
// replaced table from an untouched one.
class DataImport : public XmlTest {
protected:
    void SetUp() override
    {
        XmlTest::SetUp();
        // Held by pointer because the session can be opened only after the base set-up has run,
        // not when the fixture is constructed.
        session_ = std::make_unique<dbtest::Session>(inDatabase());
        createCountedTables(*session_);
        // The default on v tells a field left out of a row from one given as NULL, and the primary
        // key lets a document provoke a duplicate.
        session_->exec("CREATE TABLE t (id int NOT NULL PRIMARY KEY, v varchar(40) NULL DEFAULT 'dflt') CHARSET=utf8");
        session_->exec("INSERT INTO t VALUES (1, 'old one'), (2, 'old two')");
    }

    // Imports the document; the failure's full text, or empty on success.
    std::wstring import(const std::string& document)
    {
        // A failure to connect comes back as text too, since importData both connects and imports.
        // Exceptions of other types pass through to the test runner.
        try {
            importData(writeFile("data.xml", document), name());
            return std::wstring();
        } catch (const vexception& e) {
            return e.toString();
        }
    }

    Rows rowsOfT() { return session_->rows("SELECT id, v FROM t ORDER BY id"); }
    dbtest::Session& session() { return *session_; }

private:
    std::unique_ptr<dbtest::Session> session_;
};

// Wraps a literal as a present value, while null below stands for SQL NULL, so an expected row
// keeps text("") and null apart.
std::optional<std::string> text(const char* value) { return std::string(value); }
const std::optional<std::string> null;

TEST_F(DataImport, ValuesPlatformsAndFieldFormsAsTheDocumentGivesThem)
{
    // The root's name is free and a prefixed x:row counts as a row. Only the exact text 'true'
    // makes a NULL: row 2 says 'TRUE' and keeps its value. A value attribute and element text are
    // joined in that order, 'attr+' and 'text' giving "attr+text".
    const std::wstring failure = import(
        "<anything xmlns:x='urn:x'>\n"
        "  <table name='t'>\n"
        "    <row><field name='id' value='1'/><field name='v' isnull='true' value='ignored'/></row>\n"
        "    <row><field name='id'>2</field><field name='v' isnull='TRUE' value='caps'/></row>\n"
        "    <row><field name='id' value='3'/><field name='v' value='attr+'>text</field></row>\n"
        "    <row><field name='id' value='4'/><field name='v' value=\"it's a \\ slash\"/></row>\n"
        "    <row><field name='id' value='5'/><field name='v' value=''/></row>\n"
        "    <x:row><x:field name='id' value='6'/><field name='v'>  inner space\n</field></x:row>\n"
        "    <row platform='UNIX'><field name='id' value='7'/></row>\n"
        "    <row platform='WIN'><field name='id' value='8'/><field name='v' platform='UNIX' value='no'/></row>\n"
        "  </table>\n"
        "  <table name='t' platform='UNIX'><row><field name='id' value='9'/></row></table>\n"
        "</anything>");
    EXPECT_EQ(failure, L"");
    // Rows 7 and 9 are absent because their row or table is marked UNIX. The second table element
    // for t must be passed over before its old rows are deleted, or the rows imported just above
    // would be lost.
    const Rows expected = {
        {text("1"), null},
        {text("2"), text("caps")},
        {text("3"), text("attr+text")},
        {text("4"), text("it's a \\ slash")},
        {text("5"), text("")},
        {text("6"), text("  inner space\n")},
        // The field left out takes the column's default.
        {text("8"), text("dflt")},
    };
    EXPECT_EQ(rowsOfT(), expected);
}

TEST_F(DataImport, CounterIsReseededAboveEveryCountedIdentifier)
{
    // Every counted column empty or NULL: the counter starts at 1.
    EXPECT_EQ(import("<d><table name='ip_pool'/></d>"), L"");
    // A table element without rows is a complete import, so the counter is re-seeded here as well.
    EXPECT_EQ(session().rows("SELECT id, val FROM ms_jet_counter"), (Rows{{text("1"), text("0")}}));

    // The limits table is not in the document but is counted all the same. The highest of 5, 41
    // and 17 is 41, so the counter is set to 42; the NULL pool_id has no effect.
    session().exec("INSERT INTO limits VALUES (5)");
    EXPECT_EQ(import("<d><table name='clients'><row><field name='pool_id' value='41'/></row>"
                     "<row><field name='pool_id' isnull='true'/></row></table>"
                     "<table name='ip_pool'><row><field name='id' value='17'/></row></table></d>"),
              L"");
    EXPECT_EQ(session().rows("SELECT id, val FROM ms_jet_counter"), (Rows{{text("42"), text("0")}}));

    MySQLDatabaseProvider provider;
    connect(provider);
    // The next identifier drawn lies past the imported pool_id 41 and cannot collide with it.
    EXPECT_GT(provider.generateNextId(), 41u);
}

// Each document fails with its reason, and every table keeps the rows it had.
TEST_F(DataImport, BadDocumentsFailClearlyAndChangeNothing)
{
    // Some documents below name clients before their faulty part, so this row survives only if the
    // emptying of that table is undone.
    session().exec("INSERT INTO clients VALUES (3, 'kept')");
    const auto before = rowsOfT();
    // A null reason marks the case that first drops tmpldata and is recognised by that table's
    // name. It stands last because nothing creates the table again for a later case.
    const struct {
        const char* name;
        std::string document;
        const wchar_t* reason;
    } cases[] = {
        {"doctype", "<!DOCTYPE d><d><table name='t'/></d>", L"DTD is prohibited"},
        {"external entity",
         "<!DOCTYPE d [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><d><table name='t'><row>"
         "<field name='id' value='9'/><field name='v'>&e;</field></row></table></d>",
         L"DTD is prohibited"},
        {"entity bomb",
         "<!DOCTYPE d [<!ENTITY a 'aaaaaaaaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><d>&c;&c;&c;&c;</d>",
         L"DTD is prohibited"},
        {"truncated",
         "<d><table name='clients'/><table name='t'><row><field name='id' value='7'/></row><row><field name='id'",
         L"XML parsing error: 0x"},
        {"wrong root", "<row><field name='id' value='7'/></row>", L"A row element stands outside a table element"},
        {"field outside a row", "<d><table name='t'><field name='id' value='7'/></table></d>",
         L"A field element stands outside a row element"},
        {"too many columns",
         "<d><table name='clients'/><table name='t'><row><field name='id' value='7'/></row>"
         "<row><field name='id' value='8'/><field name='v' value='x'/><field name='extra' "
         "value='y'/></row></table></d>",
         L"Unable to import data row: INSERT INTO `t`(`id`,`v`,`extra`) VALUES ('8','x','y')"},
        {"value too long for its column",
         "<d><table name='t'><row><field name='id' value='9'/><field name='v'>" + std::string(1 << 20, 'x') +
             "</field></row></table></d>",
         L"Unable to import data row: INSERT INTO `t`(`id`,`v`) VALUES ('9','xxx"},
        {"key violation",
         "<d><table name='t'><row><field name='id' value='7'/></row><row><field name='id' "
         "value='7'/></row></table></d>",
         L"Duplicate entry"},
        {"bad hex",
         "<d><table name='t'><row><field name='id' value='7'/><field name='v' encoding='hex'>0G</field>"
         "</row></table></d>",
         L"Field v holds no hexadecimal value"},
        {"missing counted table",
         "<d><table name='t'><row><field name='id' value='7'/></row></table><table name='tmpldata'/></d>", nullptr},
    };
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason is tested for null before a string is built from it, as std::wstring must not
        // be given a null pointer.
        if (testsupport::underWine() && c.reason && std::wstring(c.reason) == L"DTD is prohibited") {
            leftOut.add(c.name, "Wine's XML reader reads document type declarations that Windows' refuses");
            continue;
        }
        // The document fills t before it reaches the missing table, so the late failure still has
        // to give t its old rows back.
        if (!c.reason)
            session().exec("DROP TABLE tmpldata");
        // A new recorder for each case, so a reader line logged by an earlier document cannot
        // satisfy this one.
        svctest::LogRecorder logs;
        const std::wstring failure = import(c.document);
        // The reader's own reason for refusing a document is in a log line beside the error.
        std::wstring reported = failure;
        for (const auto& line : dbtest::loggedLines(logs, L"XML reader: "))
            reported += L"\n" + line;
        // Looks in the error and the reader's log lines together, whereas the checks below use the
        // error text alone.
        if (c.reason)
            EXPECT_NE(reported.find(c.reason), std::wstring::npos) << cstr(reported, CP_UTF8);
        else
            EXPECT_NE(failure.find(L"tmpldata"), std::wstring::npos) << cstr(failure, CP_UTF8);
        EXPECT_NE(failure.find(L"Unable to call ImportData("), std::wstring::npos) << cstr(failure, CP_UTF8);
        // A few KiB of a statement at most, whatever its values.
        EXPECT_LT(failure.size(), 8 * RunTime::kLogValueLimit);
        // As a failed case leaves nothing in t, the next one can use id 7 again without a
        // duplicate key.
        EXPECT_EQ(rowsOfT(), before);
        EXPECT_EQ(session().rows("SELECT pool_id, name FROM clients"), (Rows{{text("3"), text("kept")}}));
    }
    // Comes after the loop, so leaving out some cases does not keep the others from being checked.
    SKIP_LEFT_OUT(leftOut);
}

TEST_F(DataImport, NamesFromTheDocumentAreQuotedAndTheErrorNamesThePlainDocument)
{
    // SQL writes a backtick inside a quoted name twice, so the table is odd`name and its column
    // c`1, as the document spells them.
    session().exec("CREATE TABLE `odd``name` (`c``1` varchar(40))");
    EXPECT_EQ(
        import("<d><table name='odd`name'><row><field name='c`1' value=\"x'); DROP TABLE t; --\"/></row></table></d>"),
        L"");
    // Pasted unescaped into the statement, this value would close the VALUES list and begin a
    // DROP; it has to come back as plain text.
    EXPECT_EQ(session().rows("SELECT `c``1` FROM `odd``name`"), (Rows{{text("x'); DROP TABLE t; --")}}));
    // Both old rows are still there: the DROP did not run, and a table the document does not name
    // is not emptied.
    EXPECT_EQ(rowsOfT().size(), 2u);

    // The element has no rows, yet the import fails, because the old rows are deleted as soon as
    // the table element starts.
    const std::wstring failure = import("<d><table name='no_such_table'/></d>");
    EXPECT_NE(failure.find(L"delete from `no_such_table`"), std::wstring::npos) << cstr(failure, CP_UTF8);
    // The searched text stops before the line number, so moving code in the importer does not
    // break the check.
    EXPECT_NE(failure.find(L"Unable to call startElement()(MySQLDataImporter::startElement line "), std::wstring::npos);
}

}  // namespace
