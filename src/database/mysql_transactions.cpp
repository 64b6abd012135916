// The provider's operations built on its statements: transactions, identifiers, replace,
// tableExists and password changes.
#include "core/format.h"
#include "core/operation.h"
#include "core/strings.h"
#include "database/mysql_provider.h"
#include "database/sql_mask.h"

void MySQLDatabaseProvider::beginTrans()
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::beginTrans", 12),
        [&] {
            // MySQL does not nest transactions: starting one while another is open commits the
            // open one.
            execute(L"START TRANSACTION");
            // Reached only when the statement succeeded, so a failed start leaves the depth as it
            // was.
            ++transactionDepth_;
        },
        L"Unable to call beginTrans()");
}

// The depth counts calls, not open transactions: it goes down even when the statement fails.
void MySQLDatabaseProvider::commit()
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::commit", 24),
        [&] {
            --transactionDepth_;
            execute(L"COMMIT");
        },
        L"Unable to call commit()");
}

void MySQLDatabaseProvider::rollback()
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::rollback", 35),
        [&] {
            // Counted down before the statement, as in commit(), so a failing ROLLBACK lowers the
            // depth too.
            --transactionDepth_;
            execute(L"ROLLBACK");
        },
        L"Unable to call rollback()");
}

uint64_t MySQLDatabaseProvider::generateNextId()
{
    return operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::generateNextId", 46),
        [&] {
            execute(L"insert into ms_jet_counter(val) values( 0 )");
            // The server's auto-increment keeps the ids of concurrent connections apart.
            const uint64_t id = lastInsertId();
            // Clears out the rows of earlier calls but keeps the newest: with id 42, everything
            // below 42 goes and 42 stays. The id has to be read before any other insert on this
            // connection.
            execute(L"delete from ms_jet_counter where id < " + std::to_wstring(id));
            return id;
        },
        L"Unable to call generateNextId()");
}

// The delete statement is ignored, because MySQL's REPLACE itself removes rows that clash on a
// primary or unique key.
void MySQLDatabaseProvider::replace(const std::wstring&, const std::wstring& insertSql)
{
    const std::wstring shown = maskPasswords(RunTime::clipForLog(insertSql));
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::replace", 60),
        [&] {
            // INSERT must be the very first six characters, since they are cut off by position:
            // "INSERT INTO t ..." becomes "REPLACE INTO t ...". A leading space is refused.
            if (insertSql.size() <= 6 || !RunTime::striequal(insertSql.substr(0, 6), L"INSERT"))
                throw vexception(L"Can't execute replace(). Invalid INSERT request: " + shown,
                                 THROW_SITE("MySQLDatabaseProvider::replace", 64));
            execute(L"REPLACE" + insertSql.substr(6));
        },
        L"Unable to call replace(%s)", shown);
}

bool MySQLDatabaseProvider::tableExists(const std::wstring& table)
{
    return operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::tableExists", 73),
        [&] {
            // A LIKE pattern: "_" and "%" in the name match any character.
            RecordSetPtr rows(query(formatString(L"show tables like '%s'", escape(table))));
            // One row is enough for a yes; the names themselves are not read.
            return rows->next();
        },
        L"Unable to call tableExists(%s)", RunTime::clipForLog(table));
}

// Version "8.0.36" gets ALTER USER, while "5.6.40" and "10.6.12-MariaDB" get SET PASSWORD. The
// password goes between the quotes as it stands, so it must arrive escaped.
std::wstring passwordStatement(const std::wstring& serverVersion, const std::wstring& escapedPassword)
{
    // MariaDB numbers its versions on from 10 but keeps the older statement.
    if (serverVersion.find(L"MariaDB") == std::wstring::npos && compareVersions(serverVersion, L"5.7.6") >= 0)
        return L"ALTER USER USER() IDENTIFIED BY '" + escapedPassword + L"'";
    return L"SET PASSWORD = PASSWORD('" + escapedPassword + L"')";
}

// Asks the connected server for its version first, as the right statement depends on it, and
// escapes the password before it is put between quotes.
void MySQLDatabaseProvider::setPassword(const std::wstring& password)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::setPassword", 92),
        [&] { execute(passwordStatement(version(), escape(password))); }, L"Unable to call setPassword()");
}
