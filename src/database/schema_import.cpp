#include "database/schema_import.h"

#include <cwchar>
#include <string_view>

#include "core/operation.h"
#include "core/strings.h"
#include "database/data_import.h"
#include "database/mysql_provider.h"

namespace {

bool named(const wchar_t* localName, int length, std::wstring_view name)
{
    return length >= 0 && std::wstring_view(localName, static_cast<size_t>(length)) == name;
}

// Names of the successor and of the replaced table while a table is swapped.
const wchar_t* const newTableName = L"torvel_schema_import_new";
const wchar_t* const oldTableName = L"torvel_schema_import_old";

}  // namespace

MySQLSchemaImporter::MySQLSchemaImporter(MySQLDatabaseProvider* provider, bool recreate)
    : recreate_(recreate), provider_(provider)
{
    operation::rethrow(OPERATION_SITE("MySQLSchemaImporter::MySQLSchemaImporter", 27), [] {}, L"");
}

void MySQLSchemaImporter::startElement(const wchar_t*, int, const wchar_t* localName, int localNameLength,
                                       const wchar_t*, int, MSXML2::ISAXAttributes* attributes)
{
    operation::rethrow(
        OPERATION_SITE("MySQLSchemaImporter::startElement", 34),
        [&] {
            if (named(localName, localNameLength, L"table")) {
                tableName_ = getAttributeValue(attributes, L"name", L"");
                tablePlatform_ = getAttributeValue(attributes, L"platform", L"");
                columnDefinitions_.clear();
                keyClauses_.clear();
            } else if (named(localName, localNameLength, L"column")) {
                if (!isAcceptedPlatform(tablePlatform_) ||
                    !isAcceptedPlatform(getAttributeValue(attributes, L"platform", L"")))
                    return;
                // Schema documents are the panel's own trusted input: type and extra are SQL and go in as they are.
                std::wstring definition = quoteIdentifier(getAttributeValue(attributes, L"name", L"")) + L" " +
                                          getAttributeValue(attributes, L"type", L"") + L" ";
                definition += getAttributeValue(attributes, L"null", L"") == L"YES" ? L"NULL " : L"NOT NULL ";
                const std::wstring defaultValue = getAttributeValue(attributes, L"default", L"");
                if (!defaultValue.empty())
                    definition += L"default " +
                                  (defaultValue == L"CURRENT_TIMESTAMP" ? defaultValue
                                                                       : L"'" + provider_->escape(defaultValue) + L"'") +
                                  L" ";
                definition += getAttributeValue(attributes, L"extra", L"");
                if (!columnDefinitions_.empty())
                    columnDefinitions_ += L",";
                columnDefinitions_ += definition;
            } else if (named(localName, localNameLength, L"index")) {
                if (!isAcceptedPlatform(tablePlatform_) ||
                    !isAcceptedPlatform(getAttributeValue(attributes, L"platform", L"")))
                    return;
                const std::wstring key = getAttributeValue(attributes, L"key_name", L"");
                const std::wstring column = quoteIdentifier(getAttributeValue(attributes, L"column_name", L""));
                auto found = keyClauses_.find(key);
                if (found == keyClauses_.end()) {
                    std::wstring clause;
                    if (key == L"PRIMARY")
                        clause = L"PRIMARY KEY  (" + column;
                    else
                        clause = (getAttributeValue(attributes, L"non_unique", L"") == L"0" ? L"UNIQUE KEY " : L"KEY ") +
                                 quoteIdentifier(key) + L"(" + column;
                    found = keyClauses_.emplace(key, std::move(clause)).first;
                } else {
                    found->second += L", " + column;
                }
                found->second += getAttributeValue(attributes, L"Collation", L"") == L"A" ? L" ASC" : L" DESC";
            }
        },
        L"Unable to call startElement()");
}

void MySQLSchemaImporter::endElement(const wchar_t*, int, const wchar_t* localName, int localNameLength,
                                     const wchar_t*, int)
{
    operation::rethrow(
        OPERATION_SITE("MySQLSchemaImporter::endElement", 87),
        [&] {
            if (!named(localName, localNameLength, L"table") || !isAcceptedPlatform(tablePlatform_))
                return;
            for (const auto& [key, clause] : keyClauses_) {
                if (!columnDefinitions_.empty())
                    columnDefinitions_ += L",";
                columnDefinitions_ += clause + L") ";
            }
            const std::wstring definition = L"(" + columnDefinitions_ + L") ENGINE=InnoDB DEFAULT CHARSET=utf8";
            if (recreate_)
                provider_->execute(L"CREATE TABLE " + quoteIdentifier(tableName_) + definition);
            else
                replaceTable(definition);
        },
        L"Unable to call endElement()");
}

// Dropping first would lose the table whenever the new definition is refused: the successor is
// created under a scratch name and swapped in by one rename, and only then is the old table dropped.
void MySQLSchemaImporter::replaceTable(const std::wstring& definition)
{
    const std::wstring table = quoteIdentifier(tableName_);
    const std::wstring fresh = quoteIdentifier(newTableName);
    const std::wstring old = quoteIdentifier(oldTableName);
    provider_->execute(L"DROP TABLE IF EXISTS " + fresh);
    provider_->execute(L"CREATE TABLE " + fresh + definition);
    if (provider_->tableExists(tableName_)) {
        provider_->execute(L"DROP TABLE IF EXISTS " + old);
        provider_->execute(L"RENAME TABLE " + table + L" TO " + old + L", " + fresh + L" TO " + table);
        provider_->execute(L"DROP TABLE " + old);
    } else {
        provider_->execute(L"RENAME TABLE " + fresh + L" TO " + table);
    }
}

MySQLServerManager::MySQLServerManager(const std::wstring& host, const std::wstring& login,
                                       const std::wstring& password, int32_t port)
    : provider_(CreateDatabaseProvider(L"MySQL"))
{
    connect(host, login, password, port);
}

void MySQLServerManager::connect(const std::wstring& host, const std::wstring& login, const std::wstring& password,
                                 int32_t port)
{
    provider_->connect(host, L"mysql", login, password, port, L"");
    const std::wstring statement = L"SET SESSION old_passwords=0";
    log(LogManager::Info, L"SQL: %s", statement);
    provider_->execute(statement);
}

bool MySQLServerManager::userExists(const std::wstring& login)
{
    const std::wstring statement =
        L"SELECT COUNT(*) FROM mysql.user WHERE (mysql.user.User = '" + provider_->escape(login) + L"')";
    log(LogManager::Info, L"SQL: %s", statement);
    RecordSetPtr result(provider_->query(statement));
    if (!result->next())
        return false;
    return std::wcstoll(getFieldString(result, 0).c_str(), nullptr, 10) > 0;
}

void MySQLServerManager::grantAllPrivileges(const std::wstring& login, const std::wstring& password,
                                            const std::wstring& hostPattern)
{
    const std::wstring statement =
        formatString(L"GRANT ALL PRIVILEGES ON *.* TO '%s'@'%s' IDENTIFIED BY '%s' WITH GRANT OPTION",
                     provider_->escape(login), provider_->escape(hostPattern), provider_->escape(password));
    log(LogManager::Info, L"SQL: %s", MySQLDatabaseProvider::removePasswordFromSql(statement));
    provider_->execute(statement);
}

std::wstring MySQLServerManager::escape(const std::wstring& text) { return provider_->escape(text); }

void MySQLDatabaseProvider::ImportSchema(const std::wstring& document, const std::wstring& host,
                                         const std::wstring& database, const std::wstring& login,
                                         const std::wstring& password, int32_t port, const std::wstring& socket,
                                         bool recreate, const std::wstring& adminLogin,
                                         const std::wstring& adminPassword)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::ImportSchema", 169),
        [&] {
            if (!adminLogin.empty()) {
                MySQLServerManager manager(host, adminLogin, adminPassword, port);
                if (manager.userExists(login))
                    throw vexception(formatString(L"User %s already exists", login),
                                     THROW_SITE("MySQLDatabaseProvider::ImportSchema", 175));
                manager.grantAllPrivileges(login, password, L"%");
            }
            connect(host, L"", login, password, port, socket);
            // The database name is quoted like any other: it comes from the caller, not from this code.
            if (recreate) {
                if (adminLogin.empty())
                    execute(L"DROP DATABASE IF EXISTS " + quoteIdentifier(database));
                execute(L"CREATE DATABASE " + quoteIdentifier(database) + L" DEFAULT CHARSET=utf8;");
            }
            selectDatabase(database);
            execute(L"DROP TABLE IF EXISTS `ms_jet_counter`");
            execute(L"CREATE TABLE ms_jet_counter(id int(10) unsigned auto_increment PRIMARY KEY, val int(10))");
            MySQLSchemaImporter importer(this, recreate);
            importer.parseURL(document);
            reseedCounter(this);
        },
        L"Unable to call ImportSchema(%s, %s, %s, %s, %d, %s, %s, %s)", document, host, database, login, port, socket,
        boolToString(recreate), adminLogin);
}
