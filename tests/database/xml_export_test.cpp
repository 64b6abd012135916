// The XML table export in both forms, and its round trip through the data import.
#include <gtest/gtest.h>

#include "support/checks.h"
#include "xml_fixture.h"

namespace {

using xmltest::createCountedTables;
using xmltest::XmlTest;

// Every kind of value the panel stores: non-ASCII text with line ends and markup characters,
// NULLs, empty strings, dates, numbers, and binary data with NUL and non-UTF-8 bytes.
void createSample(dbtest::Session& session)
{
    // The import reads these tables to re-seed the counter, so a database without them could not
    // take the exported document back.
    createCountedTables(session);
    session.exec(
        "CREATE TABLE sample (id int NOT NULL PRIMARY KEY, t text NULL, v varchar(40) NULL, d date NULL, "
        "ts datetime NULL, n decimal(10,2) NULL, b blob NULL, vb varbinary(8) NULL) CHARSET=utf8");
    // Wine's XML reader reads a character reference to CR as a line feed: there the text keeps LF only.
    const std::string lineEnd = testsupport::underWine() ? "\n" : "\r\n";
    // Row 2 is NULL in every column but its key and row 3 holds empty values, so a form that mixes
    // the two up is caught. The blob begins and ends with a NUL byte, which shows cutting at
    // either end, and the spaces around "spaced" show trimming.
    session.exec(
        "INSERT INTO sample VALUES "
        "(1, 'caf\xC3\xA9 \xE2\x82\xAC \xD0\x96\nline2" +
        lineEnd +
        "line3\ttab <&>\"''', '', '2024-02-29', "
        "'2024-12-31 23:59:58', -12.50, X'00FF0080C30A0D00', X'00'),"
        "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        "(3, '', '  spaced  ', '1970-01-01', '1999-01-01 00:00:00', 0, X'', X'')");
    session.exec("INSERT INTO clients VALUES (41, 'a'), (NULL, NULL)");
    // Gives the counter table a row, so that its absence from the export is not merely that of an
    // empty table.
    session.exec("INSERT INTO ms_jet_counter VALUES (7, 0)");
}

TEST_F(XmlTest, RoundTripThroughBothFormsKeepsEveryValueByteForByte)
{
    // Turns the provider's own exception into a readable failure; the test runner could not print
    // its text.
    try {
        auto session = inDatabase();
        createSample(session);
        MySQLDatabaseProvider provider;
        connect(provider);
        // This text is the reference for both forms, including the copy that is loaded from the
        // saved document.
        const std::string first = exportWriter(provider);
        EXPECT_EQ(first.find("ms_jet_counter"), std::string::npos);
        // Binary columns are written as two hex digits per byte, here 16 digits for 8 bytes, since
        // XML text cannot hold a NUL.
        EXPECT_NE(first.find("<field name=\"b\" encoding=\"hex\">00FF0080C30A0D00</field>"), std::string::npos)
            << first;
        EXPECT_NE(first.find("<field name=\"t\" isnull=\"true\"></field>"), std::string::npos);

        vxmldocument document(newDocument(L"database"));
        provider.ExportData(document);
        document.document->save(_variant_t(filePath("dom.xml").c_str()));

        // Writer form into a fresh database, exported again: the same document.
        const std::wstring writerPath = writeFile("writer.xml", first);
        // Each form is imported into a new database, so rows from the first pass cannot hide a
        // loss in the second.
        for (const auto& [form, path] : {std::pair{"writer", writerPath}, std::pair{"document", filePath("dom.xml")}}) {
            SCOPED_TRACE(form);
            const std::string copy = otherDatabase();
            dbtest::Session target(settings(), copy);
            // LIKE copies columns and keys but no rows. The import only fills tables, so they have
            // to exist beforehand.
            target.exec("CREATE TABLE sample LIKE `" + name() + "`.sample");
            createCountedTables(target);
            importData(path, copy);

            MySQLDatabaseProvider again;
            connect(again, copy);
            // Covers the order of the tables and the rows of clients, which the query below does
            // not read.
            EXPECT_EQ(exportWriter(again), first);
            const std::string compare = "SELECT id, hex(t), hex(v), d, ts, n, hex(b), hex(vb) FROM sample ORDER BY id";
            // A loss that both exports share would not show in their text, so the tables are
            // compared directly too. Taking hex of the text and binary columns compares their
            // bytes without any character set conversion.
            EXPECT_EQ(target.rows(compare), session.rows(compare));
        }
    } catch (const vexception& e) {
        // The handler lies outside the loop, so a failure in the first form also ends the test for
        // the second.
        FAIL() << cstr(e.toString(), CP_UTF8);
    }
    testsupport::LeftOut leftOut;
    if (testsupport::underWine())
        leftOut.add("a CR in text", "Wine's XML reader reads a character reference to CR as a line feed");
    SKIP_LEFT_OUT(leftOut);
}

TEST_F(XmlTest, DocumentFormReusesTheExactTableElementAndMovesItToTheEnd)
{
    auto session = inDatabase();
    session.exec("CREATE TABLE t (a int NULL, s varchar(5) NULL)");
    session.exec("INSERT INTO t VALUES (1, ''), (NULL, 'x')");
    session.exec("CREATE TABLE empty_one (a int)");

    auto document = newDocument(L"dump");
    MSXML2::IXMLDOMElementPtr root;
    ASSERT_EQ(document->get_documentElement(&root), S_OK);
    // Only the first element is to be reused: the tag's case may differ, but the name has to match
    // exactly, so "T" does not serve for t. The other two must stay untouched.
    for (const auto& [tag, tableName] :
         {std::pair{L"TABLE", L"t"}, std::pair{L"table", L"T"}, std::pair{L"other", L"x"}}) {
        MSXML2::IXMLDOMElementPtr element;
        ASSERT_EQ(document->raw_createElement(_bstr_t(tag), &element), S_OK);
        setAttributeText(element, L"name", tableName);
        // A row is there beforehand to show that reuse appends to the element and does not clear
        // it.
        if (std::wstring(tag) == L"TABLE") {
            MSXML2::IXMLDOMElementPtr row;
            ASSERT_EQ(document->raw_createElement(_bstr_t(L"row"), &row), S_OK);
            ASSERT_EQ(element->raw_appendChild(row, nullptr), S_OK);
        }
        ASSERT_EQ(root->raw_appendChild(element, nullptr), S_OK);
    }

    MySQLDatabaseProvider provider;
    connect(provider);
    // Wraps the same document, so the export's changes are read back through the original pointer
    // below.
    vxmldocument target(document);
    provider.ExportData(target);
    const _bstr_t xml = document->Getxml();
    std::wstring text(xml, xml.length());
    testsupport::LeftOut leftOut;
    if (testsupport::underWine()) {
        // Wine's document indents its text form with line ends and tabs.
        std::erase_if(text, [](wchar_t c) { return c == L'\t' || c == L'\r' || c == L'\n'; });
        // The expected text ends in CR LF, which the stripping above would have removed.
        text += L"\r\n";
        leftOut.add("the unindented text form", "Wine's document indents it");
    }
    // T and other keep their places, empty_one is added as a new element, and the reused TABLE
    // moves behind it with its old empty row first. The empty string becomes value="" and the NULL
    // becomes isnull="true".
    EXPECT_EQ(text,
              L"<dump><table name=\"T\"/><other name=\"x\"/><table name=\"empty_one\"/>"
              L"<TABLE name=\"t\"><row/><row><field name=\"a\" value=\"1\"/><field name=\"s\" value=\"\"/></row>"
              L"<row><field name=\"a\" isnull=\"true\"/><field name=\"s\" value=\"x\"/></row></TABLE></dump>\r\n");
    SKIP_LEFT_OUT(leftOut);
}

TEST_F(XmlTest, ExportWritesNothingForTheCounterAndEmptyTablesForEmptyOnes)
{
    auto session = inDatabase();
    session.exec("CREATE TABLE ms_jet_counter (id int)");
    session.exec("INSERT INTO ms_jet_counter VALUES (1)");
    MySQLDatabaseProvider provider;
    connect(provider);
    // The table has a row and still gets no element; what remains is the declaration and root that
    // exportWriter adds itself.
    EXPECT_EQ(exportWriter(provider), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<database></database>");

    // The document carries the plain name with one backtick; doubling it belongs to SQL only.
    session.exec("CREATE TABLE `odd``name` (a int)");
    EXPECT_EQ(exportWriter(provider),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<database><table name=\"odd`name\"></table></database>");
}

TEST_F(XmlTest, ExportFailuresCarryTheStepOfTheirForm)
{
    auto session = inDatabase();
    session.exec("CREATE TABLE t (a int)");
    MySQLDatabaseProvider provider;
    connect(provider);

    // A null name gives a document without a root element, which leaves the export no place for
    // its tables.
    vxmldocument noRoot(newDocument(nullptr));
    try {
        provider.ExportData(noRoot);
        // FAIL returns from the test, so the writer form below is tried only when this export has
        // thrown.
        FAIL() << "export succeeded";
    } catch (const vexception& e) {
        EXPECT_NE(e.toString().find(L"Unable to call ExportData(vxmldocument)"), std::wstring::npos) << e.toString();
    }

    // Built without a content handler, so the export has nowhere to send its events. The message
    // has to name the xmlwriter overload, which tells this failure from the one above.
    xmlwriter noHandler;
    try {
        provider.ExportData(noHandler);
        FAIL() << "export succeeded";
    } catch (const vexception& e) {
        EXPECT_NE(e.toString().find(L"Unable to call ExportData(xmlwriter)"), std::wstring::npos) << e.toString();
    }
}

}  // namespace
