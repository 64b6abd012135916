// The provider for the panel's MySQL or MariaDB server, through MariaDB Connector/C.
#pragma once

#include "database/database_provider.h"
#include "database/mysql_handles.h"

class MySQLDatabaseProvider : public IDatabaseProvider {
public:
    MySQLDatabaseProvider();
    ~MySQLDatabaseProvider() override;
    MySQLDatabaseProvider(const MySQLDatabaseProvider&) = delete;
    MySQLDatabaseProvider& operator=(const MySQLDatabaseProvider&) = delete;

    void connect(const std::wstring& host, const std::wstring& database, const std::wstring& login,
                 const std::wstring& password, int32_t port, const std::wstring& socket) override;
    bool isConnected() const override { return static_cast<bool>(connection_); }
    bool ping() override;
    void close() override;
    std::wstring version() override;
    std::wstring name() const override { return L"MySQL"; }
    std::wstring escape(const std::wstring& text) override;
    void selectDatabase(const std::wstring& database) override;
    IDatabaseRecordSet* query(const std::wstring& sql) override;
    void execute(const std::wstring& sql) override;
    void replace(const std::wstring& deleteSql, const std::wstring& insertSql) override;
    void setExplicitIdTable(const std::wstring&) override {}
    uint64_t lastInsertId() override;
    void beginTrans() override;
    void commit() override;
    void rollback() override;
    void reservedB() override {}
    void reservedC() override {}
    uint64_t generateNextId() override;
    bool tableExists(const std::wstring& table) override;
    int32_t transactionDepth() const override { return transactionDepth_; }
    std::wstring lastError() override;
    void setPassword(const std::wstring& password) override;
    // ---- XML export and import (bodies with the XML components) ----
    void ExportData(xmlwriter& writer) override;
    void ExportData(vxmldocument& document) override;
    using IDatabaseProvider::exportTable;
    // The writer form of one table.
    void exportTable(xmlwriter& writer, const std::wstring& table);
    void ImportSchema(const std::wstring& document, const std::wstring& host, const std::wstring& database,
                      const std::wstring& login, const std::wstring& password, int32_t port, const std::wstring& socket,
                      bool recreate, const std::wstring& adminLogin, const std::wstring& adminPassword) override;
    void ImportData(const std::wstring& document, const std::wstring& host, const std::wstring& database,
                    const std::wstring& login, const std::wstring& password, int32_t port,
                    const std::wstring& socket) override;

    void setReconnectCallback(ReconnectCallback* callback) override;

    // The statement as logs and error texts show it: the value after every "PASSWORD('" and
    // "IDENTIFIED BY '", whatever their letter case, replaced by "*".
    static std::wstring removePasswordFromSql(const std::wstring& sql);

private:
    // The open connection; an unconnected provider throws instead of handing the library a null handle.
    MYSQL* handle(const char* function, int line) const;
    // Sends the statement, once more after the reconnect callback when the connection was lost;
    // 0 or the error number of the last attempt.
    unsigned send(const std::string& statement, const wchar_t* reconnectLine);

    ReconnectCallback* reconnectCallback_ = nullptr;
    UniqueMysql connection_;
    bool ownsConnection_ = true;
    int32_t transactionDepth_ = 0;
};

// Seconds for the connect time-out: the Config key's MySQLConnectionTimeout, 120 when missing, at least 60.
uint32_t getMySQLConnectionTimeout();
// Servers from 4.1 on are told to talk UTF-8.
bool sendsSetNames(const std::wstring& serverVersion);
// The statement that changes the connected account's password on a server of that version; the
// password is already escaped.
std::wstring passwordStatement(const std::wstring& serverVersion, const std::wstring& escapedPassword);
