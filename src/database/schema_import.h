// Building a database from an XML schema document, and the administrative connection that can
// create the account the import works with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "database/database_provider.h"
#include "database/sax_bridge.h"

class MySQLDatabaseProvider;

// The SAX handler of a schema import: each "table" with its "column" and "index" elements becomes
// one CREATE TABLE. Built on the stack of MySQLDatabaseProvider::ImportSchema for one parse.
// The parse only collects the tables: a document is read whole before any table is touched.
class MySQLSchemaImporter : public ContentHandlerWrapper {
public:
    MySQLSchemaImporter(MySQLDatabaseProvider* provider, bool recreate);

    void startElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                      const wchar_t* qName, int qNameLength, MSXML2::ISAXAttributes* attributes) override;
    void endElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                    const wchar_t* qName, int qNameLength) override;

    // After a whole document: creates its tables in a database made by this import, or else
    // replaces the existing ones all at once, once every new definition has been accepted.
    void createTables();

private:
    struct Table {
        std::wstring name;
        std::wstring definition;  // from the opening parenthesis on
    };

    static std::vector<Table> lastDefinitions(const std::vector<Table>& declared);
    void swapTablesIn();
    // A name for a scratch table that neither the database nor the document uses.
    std::wstring scratchName(const wchar_t* prefix, unsigned& counter) const;

    std::vector<Table> tables_;
    bool recreate_;
    std::wstring tableName_;
    std::wstring tablePlatform_;
    std::wstring columnDefinitions_;
    std::map<std::wstring, std::wstring> keyClauses_;
    MySQLDatabaseProvider* provider_;
};

// A second connection, as an administrator, for creating the import's account.
class MySQLServerManager {
public:
    MySQLServerManager(const std::wstring& host, const std::wstring& login, const std::wstring& password, int32_t port);

    void connect(const std::wstring& host, const std::wstring& login, const std::wstring& password, int32_t port);
    bool userExists(const std::wstring& login);
    // Everything on every database, with the grant option, for the login from the host pattern.
    void grantAllPrivileges(const std::wstring& login, const std::wstring& password, const std::wstring& hostPattern);
    std::wstring escape(const std::wstring& text);

private:
    DatabaseProviderPtr provider_;
};
