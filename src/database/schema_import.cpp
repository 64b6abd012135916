/*
 * Turns an XML schema document into MySQL tables. ImportSchema drives the work: it may create an
 * account through an administrative connection, connects, lets the importer parse the document,
 * prepares the database and then calls createTables. During the parse, startElement gathers the
 * column and key text of one table in member strings, and endElement joins them into a definition
 * kept in tables_; the parse itself sends no SQL. createTables therefore has to follow a finished
 * parse, with the target database already selected. It either creates the tables directly or swaps
 * them in for existing ones under scratch names.
 */
#include "database/schema_import.h"

#include <algorithm>
#include <cwchar>
#include <string_view>

#include "core/operation.h"
#include "core/strings.h"
#include "database/data_import.h"
#include "database/mysql_provider.h"

namespace {

// Compares by count, since the reader's text need not end in a NUL, and with exact letter case. A
// negative length has to be refused before the cast, which would turn it into a huge size.
bool named(const wchar_t* localName, int length, std::wstring_view name)
{
    return length >= 0 && std::wstring_view(localName, static_cast<size_t>(length)) == name;
}

// Prefixes of the scratch names of a swap: the successors, and the tables they replace.
const wchar_t* const newTablePrefix = L"torvel_schema_import_new_";
const wchar_t* const oldTablePrefix = L"torvel_schema_import_old_";

// Whether a table of exactly this name exists: in a LIKE pattern "_" and "%" match any character
// and "\" escapes the next one, so each of the three stands for itself only once escaped.
bool hasTable(MySQLDatabaseProvider& provider, const std::wstring& name)
{
    // Two layers of quoting, in this order: first the pattern's own, then the string literal's
    // through escape. The name a_b becomes the pattern a\_b, which no longer matches a table
    // called axb.
    std::wstring pattern;
    for (wchar_t c : name) {
        if (c == L'_' || c == L'%' || c == L'\\')
            pattern += L'\\';
        pattern += c;
    }
    RecordSetPtr rows(provider.query(L"show tables like '" + provider.escape(pattern) + L"'"));
    return rows->next();
}

}  // namespace

// The provider is borrowed, not owned: ImportSchema passes itself, and it outlives the importer on
// its stack.
MySQLSchemaImporter::MySQLSchemaImporter(MySQLDatabaseProvider* provider, bool recreate)
    : recreate_(recreate), provider_(provider)
{
    operation::rethrow(
        OPERATION_SITE("MySQLSchemaImporter::MySQLSchemaImporter", 27), [] {}, L"");
}

void MySQLSchemaImporter::startElement(const wchar_t*, int, const wchar_t* localName, int localNameLength,
                                       const wchar_t*, int, MSXML2::ISAXAttributes* attributes)
{
    operation::rethrow(
        OPERATION_SITE("MySQLSchemaImporter::startElement", 34),
        [&] {
            // A new table discards what the previous one gathered. Without the two clears its
            // columns and keys would run on into this definition.
            if (named(localName, localNameLength, L"table")) {
                tableName_ = getAttributeValue(attributes, L"name", L"");
                tablePlatform_ = getAttributeValue(attributes, L"platform", L"");
                columnDefinitions_.clear();
                keyClauses_.clear();
            } else if (named(localName, localNameLength, L"column")) {
                // Both the table and the column must be meant for an accepted platform. The return
                // leaves only the lambda, with nothing added, so the parse goes on with the next
                // element.
                if (!isAcceptedPlatform(tablePlatform_) ||
                    !isAcceptedPlatform(getAttributeValue(attributes, L"platform", L"")))
                    return;
                // Schema documents are the panel's own trusted input: type and extra are SQL and go in as they are.
                std::wstring definition = quoteIdentifier(getAttributeValue(attributes, L"name", L"")) + L" " +
                                          getAttributeValue(attributes, L"type", L"") + L" ";
                // Only the exact text YES allows NULL; a missing attribute gives NOT NULL. A
                // column id of type int(10) with extra auto_increment and no default ends up as
                // the quoted name followed by "int(10) NOT NULL auto_increment".
                definition += getAttributeValue(attributes, L"null", L"") == L"YES" ? L"NULL " : L"NOT NULL ";
                const std::wstring defaultValue = getAttributeValue(attributes, L"default", L"");
                // A missing default and an empty one read the same here, and neither writes a
                // clause. CURRENT_TIMESTAMP stays unquoted so that the server evaluates it; any
                // other value becomes an escaped string literal, so 0 is written as default '0'.
                if (!defaultValue.empty())
                    definition +=
                        L"default " +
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
                // A key over several columns arrives as several "index" elements sharing one
                // key_name. The first one opens the clause and settles its kind, the later ones
                // only add a column, so their non_unique is not looked at.
                const std::wstring key = getAttributeValue(attributes, L"key_name", L"");
                const std::wstring column = quoteIdentifier(getAttributeValue(attributes, L"column_name", L""));
                auto found = keyClauses_.find(key);
                if (found == keyClauses_.end()) {
                    std::wstring clause;
                    // MySQL reserves the name PRIMARY for the primary key, which takes no name of
                    // its own in the clause. For other keys only a non_unique of exactly 0 makes
                    // the key unique.
                    if (key == L"PRIMARY")
                        clause = L"PRIMARY KEY  (" + column;
                    else
                        clause =
                            (getAttributeValue(attributes, L"non_unique", L"") == L"0" ? L"UNIQUE KEY " : L"KEY ") +
                            quoteIdentifier(key) + L"(" + column;
                    found = keyClauses_.emplace(key, std::move(clause)).first;
                } else {
                    found->second += L", " + column;
                }
                // The direction follows whichever column was just added, first or later. The
                // clause is left without its closing parenthesis because another column may still
                // come: columns a and b, both with Collation A, leave "PRIMARY KEY  (a ASC, b
                // ASC", with the names quoted.
                found->second += getAttributeValue(attributes, L"Collation", L"") == L"A" ? L" ASC" : L" DESC";
            }
        },
        L"Unable to call startElement()");
}

void MySQLSchemaImporter::endElement(const wchar_t*, int, const wchar_t* localName, int localNameLength, const wchar_t*,
                                     int)
{
    operation::rethrow(
        OPERATION_SITE("MySQLSchemaImporter::endElement", 87),
        [&] {
            // Tables for other platforms are left out as a whole, which matches startElement
            // ignoring their columns and keys.
            if (!named(localName, localNameLength, L"table") || !isAcceptedPlatform(tablePlatform_))
                return;
            // Closes each key clause and puts it after the columns, in the order of the key names,
            // as the map is sorted. One column id and a primary key on it give "(id int(10) NOT
            // NULL auto_increment,PRIMARY KEY  (id ASC) ) ENGINE=InnoDB DEFAULT CHARSET=utf8".
            for (const auto& [key, clause] : keyClauses_) {
                if (!columnDefinitions_.empty())
                    columnDefinitions_ += L",";
                columnDefinitions_ += clause + L") ";
            }
            const std::wstring definition = L"(" + columnDefinitions_ + L") ENGINE=InnoDB DEFAULT CHARSET=utf8";
            tables_.push_back(Table{tableName_, definition});
        },
        L"Unable to call endElement()");
}

void MySQLSchemaImporter::createTables()
{
    operation::rethrow(
        OPERATION_SITE("MySQLSchemaImporter::createTables", 111),
        [&] {
            // Without recreate_ the database may already hold tables of these names, so they have
            // to be replaced. With it ImportSchema has just created the database, and plain CREATE
            // TABLE statements will do.
            if (!recreate_) {
                swapTablesIn();
                return;
            }
            for (const Table& table : tables_)
                provider_->execute(L"CREATE TABLE " + quoteIdentifier(table.name) + table.definition);
        },
        L"Unable to create the tables of the schema");
}

// A table the document declares twice takes its last definition, in the place of its first.
std::vector<MySQLSchemaImporter::Table> MySQLSchemaImporter::lastDefinitions(const std::vector<Table>& declared)
{
    std::vector<Table> tables;
    for (const Table& table : declared) {
        // The linear search keeps the tables in document order, which a map keyed by name would
        // lose.
        auto same = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.name == table.name; });
        if (same == tables.end())
            tables.push_back(table);
        else
            same->definition = table.definition;
    }
    return tables;
}

// The counter belongs to the caller and grows with each name tried, so one call never repeats a
// name an earlier call returned. That matters for the old-table names: they exist nowhere until
// the RENAME runs, so hasTable could not tell that one is already spoken for. The comparison with
// the document ignores letter case because a server may treat table names that way.
std::wstring MySQLSchemaImporter::scratchName(const wchar_t* prefix, unsigned& counter) const
{
    for (;;) {
        const std::wstring name = prefix + std::to_wstring(++counter);
        bool inDocument = false;
        for (const Table& table : tables_)
            inDocument = inDocument || RunTime::striequal(table.name, name);
        if (!inDocument && !hasTable(*provider_, name))
            return name;
    }
}

// Dropping first would lose a table whenever its new definition is refused or the document turns
// out to be cut short: every successor is created under a scratch name first, then all of them are
// swapped in by one RENAME TABLE, which the server carries out whole or not at all, and only then
// are the replaced tables dropped. A failure before the swap drops the scratch tables made so far.
void MySQLSchemaImporter::swapTablesIn()
{
    // The duplicates must be merged first: two successors renamed to one name would make the whole
    // RENAME TABLE fail. An empty document stops here, as a RENAME TABLE without any pairs is not
    // valid SQL.
    const std::vector<Table> tables = lastDefinitions(tables_);
    if (tables.empty())
        return;

    std::vector<std::wstring> created;
    std::wstring renames;
    std::wstring replaced;
    try {
        unsigned newCounter = 0;
        unsigned oldCounter = 0;
        for (const Table& table : tables) {
            const std::wstring fresh = quoteIdentifier(scratchName(newTablePrefix, newCounter));
            provider_->execute(L"CREATE TABLE " + fresh + table.definition);
            // Noted only after the CREATE TABLE succeeded, so the clean-up below drops just the
            // tables this call made.
            created.push_back(fresh);
            const std::wstring name = quoteIdentifier(table.name);
            if (!renames.empty())
                renames += L", ";
            // The server works through the pairs from left to right, so the existing table must
            // give up its name before the successor takes it. With a present and b absent the list
            // reads: a TO old_1, new_1 TO a, new_2 TO b, where old_1, new_1 and new_2 stand for
            // the prefixed scratch names.
            if (hasTable(*provider_, table.name)) {
                const std::wstring old = quoteIdentifier(scratchName(oldTablePrefix, oldCounter));
                renames += name + L" TO " + old + L", ";
                replaced += (replaced.empty() ? L"" : L", ") + old;
            }
            renames += fresh + L" TO " + name;
        }
        provider_->execute(L"RENAME TABLE " + renames);
    } catch (...) {
        for (const std::wstring& fresh : created)
            operation::log(
                OPERATION_SITE("MySQLSchemaImporter::swapTablesIn", 169), LogManager::Warning,
                [&] { provider_->execute(L"DROP TABLE IF EXISTS " + fresh); }, L"Unable to drop the scratch table %s",
                fresh);
        throw;
    }
    // Outside the try on purpose: once the swap is done the names in created no longer exist. If
    // this drop fails, the new tables are in use already and the replaced ones remain under their
    // scratch names.
    if (!replaced.empty())
        provider_->execute(L"DROP TABLE " + replaced);
}

MySQLServerManager::MySQLServerManager(const std::wstring& host, const std::wstring& login,
                                       const std::wstring& password, int32_t port)
    : provider_(CreateDatabaseProvider(L"MySQL"))
{
    // A failed connection throws out of the constructor, so a manager that exists has been
    // connected.
    connect(host, login, password, port);
}

void MySQLServerManager::connect(const std::wstring& host, const std::wstring& login, const std::wstring& password,
                                 int32_t port)
{
    provider_->connect(host, L"mysql", login, password, port, L"");
    // The setting lasts for this session only, so it must be made on the connection that later
    // runs the GRANT. With 0 the server does not hash passwords in its old short format.
    const std::wstring statement = L"SET SESSION old_passwords=0";
    log(LogManager::Info, L"SQL: %s", statement);
    provider_->execute(statement);
}

bool MySQLServerManager::userExists(const std::wstring& login)
{
    // Matches the user name alone, whatever the host: an account limited to localhost counts as
    // existing too. The count is read as text and converted.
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
    // The server receives the full statement, while the log gets the text that
    // removePasswordFromSql returns. Keep the two apart when changing either line.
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
    // The failure message lists the arguments except the two passwords, which must stay out of it.
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::ImportSchema", 169),
        [&] {
            if (!adminLogin.empty()) {
                MySQLServerManager manager(host, adminLogin, adminPassword, port);
                // An existing account stops the import, because GRANT with IDENTIFIED BY would
                // give that account a new password. The manager lives only in this block and is
                // gone before the import's own connection is opened.
                if (manager.userExists(login))
                    throw vexception(formatString(L"User %s already exists", login),
                                     THROW_SITE("MySQLDatabaseProvider::ImportSchema", 175));
                manager.grantAllPrivileges(login, password, L"%");
            }
            // Connects without naming a database, since with recreate it may not exist yet;
            // selectDatabase follows once it does.
            connect(host, L"", login, password, port, socket);
            // The whole document is read before anything is dropped: a document cut short or
            // malformed leaves the database as it was.
            MySQLSchemaImporter importer(this, recreate);
            importer.parseURL(document);
            // The database name is quoted like any other: it comes from the caller, not from this code.
            if (recreate) {
                // With an administrator login nothing is dropped, so a database of that name makes
                // CREATE DATABASE fail instead of being replaced.
                if (adminLogin.empty())
                    execute(L"DROP DATABASE IF EXISTS " + quoteIdentifier(database));
                execute(L"CREATE DATABASE " + quoteIdentifier(database) + L" DEFAULT CHARSET=utf8;");
            }
            // The statements below name their tables without a database, so the selection has to
            // come first.
            selectDatabase(database);
            execute(L"DROP TABLE IF EXISTS `ms_jet_counter`");
            execute(L"CREATE TABLE ms_jet_counter(id int(10) unsigned auto_increment PRIMARY KEY, val int(10))");
            try {
                importer.createTables();
            } catch (...) {
                // The tables kept their rows; the counter, made anew above, must not start below them.
                operation::log(
                    OPERATION_SITE("MySQLDatabaseProvider::ImportSchema", 247), LogManager::Warning,
                    [&] { reseedCounter(this); }, L"Unable to re-seed the identifier counter");
                throw;
            }
            reseedCounter(this);
        },
        L"Unable to call ImportSchema(%s, %s, %s, %s, %d, %s, %s, %s)", document, host, database, login, port, socket,
        boolToString(recreate), adminLogin);
}
