/*
 * Checks how query results are read: moving the cursor, finding columns, telling NULL from an
 * empty string, refusing bad reads, and how long a result lives. Before each test the fixture
 * connects a provider and fills a table of three rows, and the tests wrap what the provider
 * returns in a counted pointer. The cursor starts before the first row, so next() has to succeed
 * before a field is read, while column names and counts can be had without a row.
 */
#include <gtest/gtest.h>

#include "core/exception.h"
#include "database/mysql_provider.h"
#include "database/mysql_recordset.h"
#include "db_fixture.h"
#include "support/checks.h"

namespace {

class RecordSetTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        dbtest::connectAsRoot(provider, name());
        provider.execute(L"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40), note TEXT) CHARACTER SET utf8");
        // The rows differ on purpose: the first has a NULL note and a name outside ASCII, the
        // second is empty in both columns, the third is plain. Several tests rely on this order of
        // ids.
        provider.execute(L"INSERT INTO t VALUES (1, 'Grüße €', NULL), (2, '', ''), (3, 'third', 'x')");
    }

    RecordSetPtr query(const std::wstring& sql) { return RecordSetPtr(provider.query(sql)); }

    MySQLDatabaseProvider provider;
};

TEST_F(RecordSetTest, WalksRowsByIndexAndByColumnName)
{
    RecordSetPtr rows = query(L"SELECT id, name, note FROM t ORDER BY id");
    EXPECT_EQ(rows->rowCount(), 3u);
    ASSERT_EQ(rows->fieldCount(), 3u);
    EXPECT_EQ(rows->fieldName(1), L"name");
    EXPECT_EQ(rows->fieldIndex(L"note"), 2);
    EXPECT_TRUE(rows->hasField(L"id"));
    // Names match exactly.
    EXPECT_EQ(rows->fieldIndex(L"NAME"), -1);
    EXPECT_FALSE(rows->hasField(L"missing"));

    std::vector<std::wstring> names;
    // The second name is stored as an empty string. With the last argument false it is returned as
    // it is, and the "?" would appear only for NULL.
    while (rows->next())
        names.push_back(rows->getString(rows->fieldIndex(L"name"), L"?", false));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Grüße €", L"", L"third"}));
    EXPECT_FALSE(rows->next());
}

TEST_F(RecordSetTest, NullAndEmptyAreToldApart)
{
    RecordSetPtr rows = query(L"SELECT note FROM t WHERE id IN (1, 2) ORDER BY id");
    struct Case {
        const char* what;
        // The flag of isNull() decides whether an empty string counts as NULL. The flag of
        // isEmpty() is the answer given for a NULL field; a field that really is empty answers
        // true with either.
        bool isNull, isNullEmptyCounts, isEmptyAnswerTrue, isEmptyAnswerFalse, hasValue;
        std::wstring stringEmptyKept, fieldString;
    };
    const Case cases[] = {
        {"NULL field", true, true, true, false, false, L"default", L""},
        {"empty field", false, true, true, true, true, L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Steps through the rows along with the cases, so the cases have to keep the order of the
        // ids.
        ASSERT_TRUE(rows->next());
        EXPECT_EQ(rows->isNull(0, false), c.isNull);
        EXPECT_EQ(rows->isNull(0, true), c.isNullEmptyCounts);
        EXPECT_EQ(rows->isEmpty(0, true), c.isEmptyAnswerTrue);
        EXPECT_EQ(rows->isEmpty(0, false), c.isEmptyAnswerFalse);
        std::wstring value = L"untouched";
        EXPECT_EQ(rows->getValue(0, value, false), c.hasValue);
        // When getValue() returns false it leaves the target alone, and the caller keeps what was
        // there.
        EXPECT_EQ(value, c.hasValue ? L"" : L"untouched");
        EXPECT_EQ(rows->getString(0, L"default", false), c.stringEmptyKept);
        EXPECT_EQ(rows->getString(0, L"default", true), L"default");
        // Gives an empty string for both rows, so a caller who must tell them apart needs isNull()
        // or getValue().
        EXPECT_EQ(getFieldString(rows, 0), c.fieldString);
        EXPECT_EQ(getFieldStringOrDefault(rows, 0, L"d", true), L"d");
    }
}

TEST_F(RecordSetTest, CursorStartsOverAndEmptyResultKeepsItsColumns)
{
    RecordSetPtr rows = query(L"SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(getFieldString(rows, 0), L"1");
    // Both answer false for a stored result, rows or not.
    EXPECT_FALSE(rows->moveLast());
    // moveLast() puts the cursor before the last row, not on it, so it takes a next() to read that
    // row. As its result is false even when it worked, only next() tells whether there is a row.
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(getFieldString(rows, 0), L"3");
    EXPECT_FALSE(rows->next());
    EXPECT_FALSE(rows->moveFirst());
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(getFieldString(rows, 0), L"1");

    RecordSetPtr none = query(L"SELECT id, name FROM t WHERE id > 100");
    EXPECT_EQ(none->rowCount(), 0u);
    EXPECT_FALSE(none->moveLast());
    EXPECT_FALSE(none->next());
    EXPECT_EQ(none->fieldCount(), 2u);
    EXPECT_EQ(none->fieldName(1), L"name");
}

TEST_F(RecordSetTest, SameColumnNameTwiceGivesTheLastAndValueEndsAtZeroByte)
{
    RecordSetPtr rows = query(L"SELECT 1 AS id, 2 AS id, CONCAT('ab', CHAR(0), 'cd') AS z");
    // Two columns are called id, at 0 and 1, and the later one is found. The earlier can still be
    // read by its index.
    EXPECT_EQ(rows->fieldIndex(L"id"), 1);
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(getFieldString(rows, 2), L"ab");
    // Read by its length, the whole value comes back.
    std::wstring whole;
    EXPECT_TRUE(dynamic_cast<VMySQLRecordSet&>(*rows.get()).getWholeValue(2, whole, true));
    // The length is given because the literal would otherwise end at its zero character.
    EXPECT_EQ(whole, std::wstring(L"ab\0cd", 5));
}

TEST_F(RecordSetTest, FieldReadWithoutCurrentRowOrOutsideTheColumnsThrows)
{
    RecordSetPtr rows = query(L"SELECT id, name FROM t WHERE id = 1");
    auto expectThrow = [&](const char* what, auto read, const wchar_t* text) {
        SCOPED_TRACE(what);
        if (const auto e = testsupport::thrown<vexception>(read)) {
            EXPECT_NE(e->message.find(text), std::wstring::npos) << testsupport::narrow(e->message);
        }
    };
    std::wstring value;
    expectThrow(
        "before the first row", [&] { rows->getValue(0, value, false); }, L"no current row");
    ASSERT_TRUE(rows->next());
    // The result has two columns, so 2 is the first index past the end.
    expectThrow(
        "index at fieldCount", [&] { rows->isNull(2, false); }, L"out of range");
    expectThrow(
        "negative index", [&] { rows->isEmpty(-1, false); }, L"out of range");
    expectThrow(
        "fieldName outside", [&] { rows->fieldName(7); }, L"out of range");
    // Running off the end leaves no current row, so reads fail just as they do before the first
    // next().
    EXPECT_FALSE(rows->next());
    expectThrow(
        "after the last row", [&] { rows->getString(0, L"", false); }, L"no current row");
}

TEST_F(RecordSetTest, ReferencesKeepTheResultAliveBeyondTheConnection)
{
    RecordSetPtr rows = query(L"SELECT name FROM t WHERE id = 3");
    // Each addRef() is paired with a release(), so the pointer's own reference is left and the
    // result must survive.
    rows->addRef();
    rows->addRef();
    rows->release();
    rows->release();
    // The copy holds a reference of its own; once the original is emptied it alone keeps the
    // result alive.
    RecordSetPtr copy = rows;
    rows = RecordSetPtr();
    provider.close();
    // The whole result is held on the client side.
    ASSERT_TRUE(copy->next());
    EXPECT_EQ(getFieldString(copy, 0), L"third");
}

}  // namespace
