/*
 * Builds database providers by name and quotes SQL identifiers. The configured name goes through
 * the same factory as an explicit one and gives a MySQL provider or an exception.
 */
#include "database/database_provider.h"

#include "core/strings.h"
#include "database/mysql_provider.h"
#include "svcclient/panel_config.h"

IDatabaseProvider::~IDatabaseProvider() = default;

// Ignored unless a provider overrides it.
void IDatabaseProvider::setReconnectCallback(ReconnectCallback*) {}

DatabaseProviderPtr CreateDatabaseProvider(const std::wstring& name)
{
    if (name.empty() || name == L"MySQL")
        return std::make_unique<MySQLDatabaseProvider>();
    throw vexception(L"Unable to build database provider " + RunTime::clipForLog(name),
                     THROW_SITE("CreateDatabaseProvider", 14));
}

void CreateDatabaseProvider(const std::wstring& name, DatabaseProviderPtr& holder)
{
    // When the factory throws, holder keeps its present provider.
    holder = CreateDatabaseProvider(name);
}

DatabaseProviderPtr createConfiguredDatabaseProvider() { return CreateDatabaseProvider(getDbProviderName()); }

std::wstring quoteIdentifier(const std::wstring& name)
{
    std::wstring quoted = L"`";
    for (wchar_t c : name) {
        quoted += c;
        // The name a`b becomes `a``b`.
        if (c == L'`')
            quoted += L'`';
    }
    return quoted + L'`';
}
