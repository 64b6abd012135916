// The one abstraction through which the system talks to a relational database, and the factory
// that makes a provider by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/exception.h"
#include "database/database_recordset.h"

class IDatabaseProvider;
class xmlwriter;
class vxmldocument;

namespace VDatabase {

// The server refused the connection or could not be reached.
class ConnectException : public vexception {
public:
    ConnectException(std::wstring message, const TracePoint& point) : vexception(std::move(message), point) {}
    ConnectException(const ConnectException&) = default;
};

}  // namespace VDatabase

// Told when a statement failed because the connection was lost, before the statement is retried once.
class ReconnectCallback {
public:
    virtual ~ReconnectCallback() = default;
    virtual void reconnect(IDatabaseProvider* provider) = 0;
};

// Serves one thread. `connect` comes first; `isConnected`, `name`, `close` and
// `setReconnectCallback` may be called at any time.
class IDatabaseProvider {
public:
    virtual ~IDatabaseProvider();

    // A refused connection throws VDatabase::ConnectException. An empty socket means none.
    virtual void connect(const std::wstring& host, const std::wstring& database, const std::wstring& login,
                         const std::wstring& password, int32_t port, const std::wstring& socket) = 0;
    // Whether a connection handle is held; the server is not asked.
    virtual bool isConnected() const = 0;
    virtual bool ping() = 0;
    virtual void close() = 0;
    virtual std::wstring version() = 0;
    virtual std::wstring name() const = 0;
    // For use inside a single-quoted literal sent on this connection only.
    virtual std::wstring escape(const std::wstring& text) = 0;
    virtual void selectDatabase(const std::wstring& database) = 0;
    // Never null; the record set has no reference yet: the caller takes the first at once.
    virtual IDatabaseRecordSet* query(const std::wstring& sql) = 0;
    virtual void execute(const std::wstring& sql) = 0;
    // Stores a row over any row with the same key; the provider picks which statement to apply.
    virtual void replace(const std::wstring& deleteSql, const std::wstring& insertSql) = 0;
    virtual void setExplicitIdTable(const std::wstring& table) = 0;
    virtual uint64_t lastInsertId() = 0;
    virtual void beginTrans() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual void reservedB() = 0;
    virtual void reservedC() = 0;
    // Unique within the database, drawn from the counter table ms_jet_counter.
    virtual uint64_t generateNextId() = 0;
    virtual bool tableExists(const std::wstring& table) = 0;
    virtual int32_t transactionDepth() const = 0;
    virtual std::wstring lastError() = 0;
    // Changes the password of the connected account.
    virtual void setPassword(const std::wstring& password) = 0;
    // ---- XML export and import (bodies with the XML components) ----
    // Every table of the current database, through the writer or into the document.
    virtual void ExportData(xmlwriter& writer) = 0;
    virtual void ExportData(vxmldocument& document) = 0;
    // One table into the document; shared by every provider.
    virtual void exportTable(vxmldocument& document, const std::wstring& table);
    // Builds a database from a schema document; an empty administrator login creates no account.
    virtual void ImportSchema(const std::wstring& document, const std::wstring& host, const std::wstring& database,
                              const std::wstring& login, const std::wstring& password, int32_t port,
                              const std::wstring& socket, bool recreate, const std::wstring& adminLogin,
                              const std::wstring& adminPassword) = 0;
    // Loads the rows of a data document into an existing database, all or nothing.
    virtual void ImportData(const std::wstring& document, const std::wstring& host, const std::wstring& database,
                            const std::wstring& login, const std::wstring& password, int32_t port,
                            const std::wstring& socket) = 0;
    virtual void setReconnectCallback(ReconnectCallback* callback);
};

using DatabaseProviderPtr = std::unique_ptr<IDatabaseProvider>;

// An empty name or exactly "MySQL" gives a new, unconnected MySQL provider; any other name throws.
DatabaseProviderPtr CreateDatabaseProvider(const std::wstring& name);
void CreateDatabaseProvider(const std::wstring& name, DatabaseProviderPtr& holder);
// The provider the panel service names.
DatabaseProviderPtr createConfiguredDatabaseProvider();

// A table, column or database name between backquotes, with every backquote inside doubled, so
// that no name can end the identifier early.
std::wstring quoteIdentifier(const std::wstring& name);
