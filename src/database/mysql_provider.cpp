/*
 * Implements the provider over one MySQL client handle. connect creates the handle and sets up the
 * session; execute and query turn their text into UTF-8 and pass it to send, which can repeat a
 * statement once after a lost connection. execute drops any rows, while query hands them over as a
 * record set. Both work from a clipped and masked copy of the statement for log lines and error
 * texts.
 */
#include "database/mysql_provider.h"

#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/registry.h"
#include "core/strings.h"
#include "database/mysql_recordset.h"
#include "database/sql_mask.h"

namespace {

// The connection was lost during the statement, the server has gone away, or the connection was killed.
constexpr unsigned lostConnectionErrors[] = {2013, 2006, 1927};

bool isLostConnection(unsigned error)
{
    for (unsigned lost : lostConnectionErrors)
        if (error == lost)
            return true;
    return false;
}

// The library takes null, not empty text, as "none given". The pointer belongs to the string,
// which must outlive its use.
const char* noneIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// The 120 seconds stand unless the registry gives another value, and anything below 60 is raised:
// 10 becomes 60, 300 stays 300.
uint32_t getMySQLConnectionTimeout()
{
    return operation::rethrow(
        OPERATION_SITE("getMySQLConnectionTimeout", 31),
        [] {
            DWORD seconds = 120;
            registry::lookup(HKEY_LOCAL_MACHINE, registry::configKey, L"MySQLConnectionTimeout", seconds,
                             registry::view32);
            return seconds < 60 ? DWORD{60} : seconds;
        },
        L"Unable to call getMySQLConnectionTimeout()");
}

// SET NAMES came with server 4.1: version 4.0 gives false, 4.1 and 5.0 give true.
bool sendsSetNames(const std::wstring& serverVersion) { return compareVersions(serverVersion, L"4.1") >= 0; }

MySQLDatabaseProvider::MySQLDatabaseProvider()
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::MySQLDatabaseProvider", 45), [] {}, L"");
}

MySQLDatabaseProvider::~MySQLDatabaseProvider()
{
    // close can throw, and an exception leaving a destructor would end the process, so it is
    // logged instead.
    operation::log(
        OPERATION_SITE("MySQLDatabaseProvider::~MySQLDatabaseProvider", 50), LogManager::Warning, [&] { close(); },
        L"Exception in ~MySQLDatabaseProvider()");
}

void MySQLDatabaseProvider::connect(const std::wstring& host, const std::wstring& database, const std::wstring& login,
                                    const std::wstring& password, int32_t port, const std::wstring& socket)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::connect", 58),
        [&] {
            // Any earlier connection goes first, so a refused port or login leaves no connection
            // rather than the old one.
            close();
            // Set after close, which needs the old flag to decide how to part with the old handle.
            ownsConnection_ = true;
            // The library keeps only the low 16 bits of a port: a larger or negative one would
            // reach some other port without a word.
            if (port < 0 || port > 65535)
                throw vexception(formatString(L"Invalid database port %d", port),
                                 THROW_SITE("MySQLDatabaseProvider::connect", 66));
            // Read first: a setting that cannot be read must not leave a handle that looks connected.
            const unsigned int timeout = getMySQLConnectionTimeout();
            connection_.reset(mysql_init(nullptr));
            if (!connection_)
                throw vexception(L"Insufficient memory to allocate new object",
                                 THROW_SITE("MySQLDatabaseProvider::connect", 72));
            // The timeout acts on the connection attempt, so it must be set between mysql_init and
            // mysql_real_connect.
            mysql_options(connection_.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
            // The library never reconnects by itself: a lost session would silently lose its settings.
            const my_bool reconnect = 0;
            mysql_options(connection_.get(), MYSQL_OPT_RECONNECT, &reconnect);

            // The library gets bare pointers, so the converted texts are kept in named strings
            // that live through the call.
            const std::string socketBytes = cstr(socket, CP_UTF8);
            const std::string databaseBytes = cstr(database, CP_UTF8);
            const std::string passwordBytes = cstr(password, CP_UTF8);
            const std::string loginBytes = cstr(login, CP_UTF8);
            const std::string hostBytes = cstr(host, CP_UTF8);
            if (!mysql_real_connect(connection_.get(), hostBytes.c_str(), loginBytes.c_str(), passwordBytes.c_str(),
                                    noneIfEmpty(databaseBytes), static_cast<unsigned int>(port),
                                    noneIfEmpty(socketBytes), 0)) {
                // The message lives in the handle: after the reset, lastError would throw for want
                // of a connection.
                const std::wstring text = lastError();
                connection_.reset();
                throw VDatabase::ConnectException(L"Failed to connect to database: " + text,
                                                  THROW_SITE("MySQLDatabaseProvider::connect", 89));
            }
            // These settings belong to the session, so each connect sends them again. At this
            // level, reads also see rows that other sessions have not committed.
            execute(L"SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
            if (sendsSetNames(version()))
                execute(L"SET NAMES 'utf8'");
        },
        // The settings can come from outside (the panel service): each is clipped for the texts.
        L"Unable to call connect(%s, %s, %s, %d, %s)", RunTime::clipForLog(host), RunTime::clipForLog(database),
        RunTime::clipForLog(login), port, RunTime::clipForLog(socket));
}

void MySQLDatabaseProvider::close()
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::close", 101),
        [&] {
            // Closing twice, or before any connect, does nothing.
            if (!isConnected())
                return;
            // A handle owned elsewhere is let go without being closed.
            if (ownsConnection_)
                connection_.reset();
            else
                connection_.release();
        },
        L"Unable to call close()");
}

// Takes the caller's function and line, so that the exception points at the method that needed the
// connection. The pointer must not be kept across a reconnect, which replaces the handle.
MYSQL* MySQLDatabaseProvider::handle(const char* function, int line) const
{
    if (!connection_)
        throw vexception(L"Not connected to the database", TracePoint(std::wstring(), function, line));
    return connection_.get();
}

// With automatic reconnection switched off in connect, this tests the session but does not restore
// it.
bool MySQLDatabaseProvider::ping() { return mysql_ping(handle("MySQLDatabaseProvider::ping", 120)) == 0; }

uint64_t MySQLDatabaseProvider::lastInsertId()
{
    // Belongs to the latest statement on this connection, so it must be read before another one is
    // sent.
    return mysql_insert_id(handle("MySQLDatabaseProvider::lastInsertId", 124));
}

std::wstring MySQLDatabaseProvider::lastError()
{
    return wstr(mysql_error(handle("MySQLDatabaseProvider::lastError", 129)), CP_UTF8);
}

std::wstring MySQLDatabaseProvider::escape(const std::wstring& text)
{
    MYSQL* connection = handle("MySQLDatabaseProvider::escape", 134);
    const std::string bytes = cstr(text, CP_UTF8);
    // In the worst case every byte gains a backslash, and a terminator follows: 3 bytes need room
    // for 7.
    std::string escaped(bytes.size() * 2 + 1, '\0');
    const unsigned long length = mysql_real_escape_string(connection, escaped.data(), bytes.data(), bytes.size());
    // The library reports failure as the largest unsigned value, which must be caught before it is
    // used as a length.
    if (length == static_cast<unsigned long>(-1))
        throw vexception(L"Unable to escape a text for the connection's character set",
                         THROW_SITE("MySQLDatabaseProvider::escape", 140));
    escaped.resize(length);
    return wstr(escaped, CP_UTF8);
}

void MySQLDatabaseProvider::selectDatabase(const std::wstring& database)
{
    execute(L"USE " + quoteIdentifier(database));
}

std::wstring MySQLDatabaseProvider::removePasswordFromSql(const std::wstring& sql)
{
    // The error text uses the cut statement, because masking is the very step that failed.
    return operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::removePasswordFromSql", 149), [&] { return maskPasswords(sql); },
        L"Unable to call removePasswordFromSql(%s)", cutAtPasswordMarker(sql));
}

// Returns 0 or the server's error number; callers make the exception. After error 2006, for
// example, the callback runs and the statement is sent once more, and the second outcome is final.
// Without a callback the first error is returned.
unsigned MySQLDatabaseProvider::send(const std::string& statement, const wchar_t* reconnectLine)
{
    for (bool retried = false;; retried = true) {
        // Read again for the retry: the callback may have connected anew.
        MYSQL* connection = handle("MySQLDatabaseProvider::send", 158);
        // The length is passed along, so a zero byte inside the statement does not end it.
        if (mysql_real_query(connection, statement.data(), statement.size()) == 0)
            return 0;
        // Read before the callback runs, since reconnecting may destroy this handle.
        const unsigned error = mysql_errno(connection);
        if (retried || !reconnectCallback_ || !isLostConnection(error))
            return error;
        log(LogManager::Info, reconnectLine);
        // The callback has to restore the connection itself; if it leaves none, handle throws on
        // the next pass.
        reconnectCallback_->reconnect(this);
    }
}

// Log lines and error texts show a few KiB of a statement, masked: a statement can carry
// megabytes of field values, and copying them into every text cost more than sending them.
void MySQLDatabaseProvider::execute(const std::wstring& sql)
{
    // Made before the work starts, so the log line and both error texts share one masked copy.
    const std::wstring masked = removePasswordFromSql(RunTime::clipForLog(sql));
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::execute", 173),
        [&] {
            log(LogManager::Info, L"MySQLDatabaseProvider Execute: %s", masked);
            const unsigned error = send(cstr(sql, CP_UTF8), L"MySQLDatabaseProvider::execute reconnect");
            if (error != 0)
                throw vexception(formatString(L"Can't execute %s: MySql error %u:%s", masked, error, lastError()),
                                 THROW_SITE("MySQLDatabaseProvider::execute", 179));
            // A statement that yields rows would leave them pending and put every later statement
            // of the session out of step: they are read and dropped.
            MYSQL* connection = connection_.get();
            // An INSERT has no result columns and skips this; a SELECT has some even when it finds
            // no rows.
            if (mysql_field_count(connection) > 0)
                UniqueMysqlResult pending(mysql_store_result(connection));
        },
        L"Unable to call execute(%s)", masked);
}

IDatabaseRecordSet* MySQLDatabaseProvider::query(const std::wstring& sql)
{
    const std::wstring masked = removePasswordFromSql(RunTime::clipForLog(sql));
    return operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::query", 193),
        [&]() -> IDatabaseRecordSet* {
            log(LogManager::Info, L"MySQLDatabaseProvider Query: %s", masked);
            const unsigned error = send(cstr(sql, CP_UTF8), L"MySQLDatabaseProvider::query reconnect");
            if (error != 0)
                throw vexception(
                    formatString(L"Can't query %s: MySQLDatabaseProvider error %u:%s", masked, error, lastError()),
                    THROW_SITE("MySQLDatabaseProvider::query", 200));
            // The whole result is fetched at once, so other statements can be sent while the
            // caller still reads these rows.
            UniqueMysqlResult stored(mysql_store_result(connection_.get()));
            // Null also comes back for a statement without result columns, such as an INSERT;
            // those belong in execute.
            if (!stored)
                throw vexception(
                    L"Can't get result for query " + masked + L" MySQLDatabaseProvider error " + lastError(),
                    THROW_SITE("MySQLDatabaseProvider::query", 205));
            // The record set takes over the result, and the caller must put it in a RecordSetPtr
            // to have it released.
            return new VMySQLRecordSet(stored.release());
        },
        L"Unable to call query(%s)", masked);
}

// connect relies on this to choose the session's settings, so it must work as soon as the handle
// is connected.
std::wstring MySQLDatabaseProvider::version()
{
    return operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::version", 214),
        [&] {
            RecordSetPtr rows(query(L"select version()"));
            if (!rows->next())
                throw vexception(L"Unable to get MySQLDatabaseProvider version",
                                 THROW_SITE("MySQLDatabaseProvider::version", 219));
            return rows->getString(0, std::wstring(), false);
        },
        L"Unable to call version()");
}

// The callback is borrowed and must stay valid while statements are sent; null turns the retry
// off.
void MySQLDatabaseProvider::setReconnectCallback(ReconnectCallback* callback)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::setReconnectCallback", 227), [&] { reconnectCallback_ = callback; },
        L"Unable to call setReconnectCallback()");
}
