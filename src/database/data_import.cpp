/*
 * Turns an XML data document into SQL on one connection. ImportData opens a transaction and
 * parses; the parser calls startElement, characters and endElement, and each accepted row leaves
 * as one INSERT. startElement gathers the column names and endElement the values, in two
 * comma-separated lists that must grow together, field by field. Platform attributes on table, row
 * and field decide what is loaded. After the last row reseedCounter moves the identifier counter,
 * still inside the transaction.
 */
#include "database/data_import.h"

#include <cwchar>
#include <limits>
#include <string_view>

#include "core/operation.h"
#include "core/strings.h"
#include "database/mysql_provider.h"

namespace {

// The name is bounded by its length, not by a terminator, and a negative length matches nothing.
// The match is exact, case included.
bool named(const wchar_t* localName, int length, std::wstring_view name)
{
    return length >= 0 && std::wstring_view(localName, static_cast<size_t>(length)) == name;
}

// A binary value as a hexadecimal literal; anything but pairs of hexadecimal digits is refused.
std::wstring hexLiteral(const std::wstring& field, const std::wstring& digits)
{
    // Two digits make one byte: "0A1" is refused, "0A1F" becomes X'0A1F'. The digits enter the
    // statement unescaped, so this check is what keeps a quote out of it.
    if (digits.size() % 2 != 0 || digits.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos)
        throw vexception(formatString(L"Field %s holds no hexadecimal value", RunTime::clipForLog(field)),
                         THROW_SITE("MySQLDataImporter::endElement", 22));
    return L"X'" + digits + L"'";
}

// The value between single quotes, appended without a temporary copy of it.
void appendQuoted(std::wstring& list, const std::wstring& escaped)
{
    // The two extra characters are the quotes. The text must arrive already escaped, since nothing
    // is changed here.
    list.reserve(list.size() + escaped.size() + 2);
    list.append(L"'").append(escaped).append(L"'");
}

struct CountedColumn {
    const wchar_t* table;
    const wchar_t* column;
};

// The counter's own id is in the list too, so the counter is not moved backwards: an id of 500
// there and a highest row of 40 give 501, not 41.
const CountedColumn countedColumns[] = {
    {L"clients", L"pool_id"}, {L"ip_pool", L"id"},        {L"limits", L"id"},        {L"parameters", L"id"},
    {L"permissions", L"id"},  {L"repository", L"rep_id"}, {L"tmpldata", L"tmpl_id"}, {L"ms_jet_counter", L"id"},
};

}  // namespace

// An element without the attribute arrives here as empty text, the default handed to
// getAttributeValue, and is therefore loaded.
bool isAcceptedPlatform(const std::wstring& platform) { return platform.empty() || platform == L"WIN"; }

// The provider is borrowed and must outlive the parse.
MySQLDataImporter::MySQLDataImporter(MySQLDatabaseProvider* provider) : provider_(provider)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDataImporter::MySQLDataImporter", 42), [] {}, L"");
}

// One refused level drops the field. startElement, characters and endElement all ask here, so a
// field adds both a column and a value, or neither.
bool MySQLDataImporter::fieldTaken() const
{
    return isAcceptedPlatform(tablePlatform_) && isAcceptedPlatform(rowPlatform_) && isAcceptedPlatform(fieldPlatform_);
}

void MySQLDataImporter::startElement(const wchar_t*, int, const wchar_t* localName, int localNameLength, const wchar_t*,
                                     int, MSXML2::ISAXAttributes* attributes)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDataImporter::startElement", 55),
        [&] {
            if (named(localName, localNameLength, L"table")) {
                if (inTable_)
                    throw vexception(L"A table element stands inside another table element",
                                     THROW_SITE("MySQLDataImporter::startElement", 60));
                inTable_ = true;
                tableName_ = getAttributeValue(attributes, L"name", L"");
                tablePlatform_ = getAttributeValue(attributes, L"platform", L"");
                // The table is emptied as soon as its element opens, before any row is read.
                // DELETE can be rolled back with the transaction, whereas TRUNCATE would commit
                // it.
                if (isAcceptedPlatform(tablePlatform_))
                    provider_->execute(formatString(L"delete from %s", quoteIdentifier(tableName_)));
            } else if (named(localName, localNameLength, L"row")) {
                // Outside its table a row would go into whichever table came last.
                if (!inTable_ || inRow_)
                    throw vexception(L"A row element stands outside a table element",
                                     THROW_SITE("MySQLDataImporter::startElement", 70));
                inRow_ = true;
                rowPlatform_ = getAttributeValue(attributes, L"platform", L"");
                // columnList_ still holds the previous row's names, because the end of a row gives
                // back only valueList_.
                columnList_.clear();
                valueList_.clear();
            } else if (named(localName, localNameLength, L"field")) {
                if (!inRow_)
                    throw vexception(L"A field element stands outside a row element",
                                     THROW_SITE("MySQLDataImporter::startElement", 78));
                // Stored for a skipped field too: endElement decides from it whether a value is
                // due.
                fieldPlatform_ = getAttributeValue(attributes, L"platform", L"");
                if (fieldTaken()) {
                    fieldName_ = getAttributeValue(attributes, L"name", L"");
                    // Element text is appended to this by characters: the attribute "ab" followed
                    // by the text "c" gives "abc".
                    fieldValue_ = getAttributeValue(attributes, L"value", L"");
                    isNull_ = getAttributeValue(attributes, L"isnull", L"") == L"true";
                    isHex_ = getAttributeValue(attributes, L"encoding", L"") == L"hex";
                    if (!columnList_.empty())
                        columnList_ += L",";
                    // The comma is placed now and the value follows in endElement. Even an empty
                    // value leaves two quotes in the list, so a list that is not empty means an
                    // earlier value exists.
                    if (!valueList_.empty())
                        valueList_ += L",";
                    columnList_ += quoteIdentifier(fieldName_);
                }
            }
        },
        L"Unable to call startElement()");
}

// A parser may deliver one text in several pieces, so each is appended. An empty fieldName_ means
// no accepted field is open, which drops the white space between elements.
void MySQLDataImporter::characters(const wchar_t* chars, int length)
{
    if (!fieldName_.empty() && length > 0 && fieldTaken())
        fieldValue_.append(chars, static_cast<size_t>(length));
}

void MySQLDataImporter::endElement(const wchar_t*, int, const wchar_t* localName, int localNameLength, const wchar_t*,
                                   int)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDataImporter::endElement", 106),
        [&] {
            if (named(localName, localNameLength, L"field")) {
                if (fieldTaken()) {
                    // NULL wins over any text gathered, and the hexadecimal form wins over
                    // quoting.
                    if (isNull_)
                        valueList_ += L"NULL";
                    else if (isHex_)
                        valueList_ += hexLiteral(fieldName_, fieldValue_);
                    else
                        appendQuoted(valueList_, provider_->escape(fieldValue_));
                }
                // The empty name tells characters that no field is open any more.
                fieldName_.clear();
                // A big value's memory is given back at once, not kept for the next field.
                std::wstring().swap(fieldValue_);
                isHex_ = false;
            } else if (named(localName, localNameLength, L"row")) {
                // Cleared before the early return; otherwise the row after a refused one would be
                // rejected as nested.
                inRow_ = false;
                if (!isAcceptedPlatform(tablePlatform_) || !isAcceptedPlatform(rowPlatform_))
                    return;
                // Two fields give, for example, INSERT INTO `limits`(`id`,`name`) VALUES
                // ('7','x').
                std::wstring statement =
                    L"INSERT INTO " + quoteIdentifier(tableName_) + L"(" + columnList_ + L") VALUES (";
                statement.reserve(statement.size() + valueList_.size() + 1);
                statement.append(valueList_).append(L")");
                // From here on the row's values live in the statement alone.
                std::wstring().swap(valueList_);
                // A row that fails ends the import with the row and the reason: the import is one
                // transaction, which the caller rolls back, so the tables keep their old rows.
                operation::rethrow(
                    OPERATION_SITE("MySQLDataImporter::endElement", 129), [&] { provider_->execute(statement); },
                    L"Unable to import data row: %s", RunTime::clipForLog(statement));
            } else if (named(localName, localNameLength, L"table")) {
                inTable_ = false;
            }
        },
        L"Unable to call endElement()");
}

// Must run after the rows are loaded, because it reads their identifiers: maxima of 12, 40 and 7
// give a counter row with id 41.
void reseedCounter(IDatabaseProvider* provider)
{
    // Starting at zero means that empty tables lead to a counter of 1.
    int64_t highest = 0;
    for (const CountedColumn& counted : countedColumns) {
        RecordSetPtr result(provider->query(L"select max(" + quoteIdentifier(counted.column) + L") from " +
                                            quoteIdentifier(counted.table)));
        if (result->next()) {
            // The maximum of an empty table is NULL, which arrives as empty text and is read as 0.
            const std::wstring text = getFieldString(result, 0);
            const long long value = std::wcstoll(text.c_str(), nullptr, 10);
            if (value > highest)
                highest = value;
        }
    }
    // One more would overflow. wcstoll also stops at this limit for larger numbers, so they are
    // refused here as well.
    if (highest == std::numeric_limits<int64_t>::max())
        throw vexception(L"The identifier counter cannot be set above the highest identifier",
                         THROW_SITE("reseedCounter", 153));
    provider->execute(L"delete from ms_jet_counter");
    // The table is named just for the insert that supplies its own id, and the setting is taken
    // back afterwards.
    provider->setExplicitIdTable(L"ms_jet_counter");
    provider->execute(L"insert into ms_jet_counter(`id`, `val`) values( " + std::to_wstring(highest + 1) + L", 0 )");
    provider->setExplicitIdTable(L"");
}

void MySQLDatabaseProvider::ImportData(const std::wstring& document, const std::wstring& host,
                                       const std::wstring& database, const std::wstring& login,
                                       const std::wstring& password, int32_t port, const std::wstring& socket)
{
    // The error text at the end names every argument except the password.
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::ImportData", 165),
        [&] {
            // The session starts in the server's own mysql database and moves to the target in the
            // next step.
            connect(host, L"mysql", login, password, port, socket);
            selectDatabase(database);
            MySQLDataImporter importer(this);
            // All or nothing: a failed import leaves every table with its old rows.
            beginTrans();
            try {
                importer.parseURL(document);
                reseedCounter(this);
                commit();
            } catch (...) {
                // A rollback that fails is logged, so that the error which stopped the import is
                // the one rethrown.
                operation::log(
                    OPERATION_SITE("MySQLDatabaseProvider::ImportData", 177), LogManager::Error, [&] { rollback(); },
                    L"Unable to roll back the data import");
                throw;
            }
        },
        L"Unable to call ImportData(%s, %s, %s, %s, %d, %s)", document, host, database, login, port, socket);
}
