/*
 * Opens the panel's own database and keeps named settings in its misc table, all through the
 * configured provider. connect takes each setting from the environment or else from the panel
 * service. The misc methods escape their texts through the provider, which for MySQL needs a
 * connection, so connect comes before them.
 */
#include "database/kvz_database.h"

#include <limits>

#include "core/environment.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/registry.h"
#include "core/strings.h"
#include "database/com_init.h"
#include "database/mysql_recordset.h"
#include "database/sql_mask.h"
#include "svcclient/panel_config.h"

namespace {

// The variable's value when it is set and not empty; otherwise the panel service is asked.
std::wstring setting(const VEnvironmentVariables& environment, const wchar_t* variable, std::wstring (*fromService)())
{
    // A variable that is set but empty counts as missing. With a null fromService, as for the
    // socket, the result is then empty text.
    const auto found = environment.find(variable);
    if (found != environment.end() && !found->second.empty())
        return found->second;
    return fromService ? fromService() : std::wstring();
}

}  // namespace

int32_t portFromText(const std::wstring& text)
{
    // A port that wrapped round would reach some other server: beyond the 32-bit range is refused.
    const DecimalScan scan = scanDecimal(text, uint64_t{std::numeric_limits<int32_t>::max()} + 1);
    // In 64 bits the sign can be applied without overflow: -2147483648 is accepted, 2147483648 is
    // refused. Only the 32-bit range is tested, so 70000 passes here and is refused later by the
    // MySQL provider's connect.
    const int64_t value = scan.negative ? -static_cast<int64_t>(scan.magnitude) : static_cast<int64_t>(scan.magnitude);
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        throw vexception(L"The database port '" + RunTime::clipForLog(text) + L"' is out of range",
                         THROW_SITE("portFromText", 45));
    return static_cast<int32_t>(value);
}

KVZDatabase::KVZDatabase(bool connectNow) : provider_(createConfiguredDatabaseProvider())
{
    initializeCom();
    if (connectNow)
        connect();
}

void KVZDatabase::connect()
{
    // This test comes before the one for an open connection, so a missing INSTALLDIR value throws
    // even when the provider is connected.
    if (!registry::valueExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVEL\\Installer\\TorvelCP", L"INSTALLDIR",
                               registry::view32))
        throw vexception(L"Unable to connect to Torvel database on service node",
                         THROW_SITE("KVZDatabase::connect", 60));
    // While connected, a further call reads no settings and keeps the session.
    if (provider_->isConnected())
        return;
    VEnvironmentVariables environment;
    environment.load();
    // Each value set in the environment saves its panel-service request.
    const std::wstring host = setting(environment, L"TORVEL_DB_HOST", getDbHost);
    const std::wstring login = setting(environment, L"TORVEL_DB_LOGIN", getDbLogin);
    const std::wstring name = setting(environment, L"TORVEL_DB_NAME", getDbName);
    const std::wstring password = setting(environment, L"TORVEL_DB_PASSWD", getDbPassword);
    // Empty text gives port 0, which the MySQL client library takes as its default port.
    const int32_t port = portFromText(setting(environment, L"TORVEL_DB_PORT", getDbPort));
    const std::wstring socket = setting(environment, L"TORVEL_DB_SOCK", nullptr);
    provider_->connect(host, name, login, password, port, socket);
}

RecordSetPtr KVZDatabase::query(const std::wstring& sql)
{
    // Only the logged copy is clipped and masked; the provider gets the whole statement.
    log(LogManager::Info, L"SQL: %s", maskPasswords(RunTime::clipForLog(sql)));
    return RecordSetPtr(provider_->query(sql));
}

RecordSetPtr KVZDatabase::query(const wchar_t* format, const std::wstring& argument)
{
    return query(formatString(format, argument));
}

std::wstring KVZDatabase::getMiscValue(const std::wstring& name, const std::wstring& defaultValue)
{
    RecordSetPtr rows = query(L"SELECT val FROM misc WHERE (param = '%s')", provider_->escape(name));
    if (!rows->next())
        return defaultValue;
    // A stored value may hold a zero byte: it is read by its length, not cut there.
    std::wstring value;
    // Reading the whole value is particular to the MySQL record set; any other kind goes through
    // the common interface. Passing true makes an empty value count as absent, so the default is
    // returned.
    const auto* mysqlRows = dynamic_cast<const VMySQLRecordSet*>(rows.get());
    const bool present = mysqlRows ? mysqlRows->getWholeValue(0, value, true) : rows->getValue(0, value, true);
    return present ? value : defaultValue;
}

// Storing an empty value is allowed, but getMiscValue then answers with its default.
void KVZDatabase::setMiscValue(const std::wstring& name, const std::wstring& value)
{
    const std::wstring escapedValue = provider_->escape(value);
    const std::wstring escapedName = provider_->escape(name);
    const std::wstring insert =
        formatString(L"INSERT INTO misc (param, val) VALUES ('%s', '%s')", escapedName, escapedValue);
    // Both statements are built before anything is sent, and the provider picks which to apply.
    const std::wstring remove = formatString(L"DELETE FROM misc WHERE param = '%s'", provider_->escape(name));
    provider_->replace(remove, insert);
}

void KVZDatabase::removeMiscValue(const std::wstring& name)
{
    // Removing a name that has no row is no error: the DELETE matches nothing.
    const std::wstring sql = formatString(L"DELETE FROM misc WHERE (param = '%s')", provider_->escape(name));
    log(LogManager::Info, L"SQL: %s", RunTime::clipForLog(sql));
    provider_->execute(sql);
}
