// The facts of a report, each with its default when it cannot be had. A span is tagged "if_error"
// where the way to a fact ends without one: no database, no address, no name, no variable.
#include "reporting/adapter.h"

#include <iterator>

#include "core/operation.h"

namespace ReportUpdate {

namespace {

// Virtualization codes of the panel service, from 1.
constexpr const wchar_t* kVirtualizationNames[] = {L"vz", L"vmware", L"hyperv", L"xen", L"kvm", L"ambrel"};

// The public address of a row when it has one.
std::wstring rowAddress(const IPAddressRecord& record)
{
    // Gives an empty text when the row has neither address.
    return record.publicIpAddress.empty() ? record.ipAddress : record.publicIpAddress;
}

}  // namespace

// The helper must not be null: the methods call through it without a check.
Adapter::Adapter(std::shared_ptr<ISystemHelper> systemHelper) : systemHelper_(std::move(systemHelper)) {}

// No value means that the lookup failed. The pointer inside has to be non-null, because
// getAdminGuid and getIPAddresses test only the optional before they call through it.
Adapter::DatabaseHandle Adapter::getDatabase()
{
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getDatabase", 28, 29), LogManager::Warning, DatabaseHandle(),
        [&] { return DatabaseHandle(systemHelper_->getDatabase()); }, L"getDatabase()");
}

std::wstring Adapter::getAdminGuid(const DatabaseHandle& database)
{
    // Without a database the lambda gives the empty default itself, so the failure that
    // getDatabase() has logged is not followed by a second warning. An empty GUID is then left out
    // of the report body.
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getAdminGuid", 35, 36), LogManager::Warning, std::wstring(),
        [&] { return database ? operation::untagged((*database)->getAdminGuid()) : operation::tagged(std::wstring()); },
        L"getAdminGuid()");
}

std::vector<IPAddressRecord> Adapter::getIPAddresses(const DatabaseHandle& database)
{
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getIPAddresses", 42, 45), LogManager::Warning,
        std::vector<IPAddressRecord>(),
        [&] {
            // A missing database looks the same to getSenderIP as a table with no rows, and both
            // send it on to the machine's adapters.
            return database ? operation::untagged((*database)->getIPAddresses())
                            : operation::tagged(std::vector<IPAddressRecord>());
        },
        L"getIPAddresses()");
}

// The panel's own table first: its first row in use, else its first row; the machine's
// adapters only when the table has no rows.
std::wstring Adapter::getSenderIP(const DatabaseHandle& database)
{
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getSenderIP", 53, 64), LogManager::Warning, std::wstring(),
        [&] {
            const std::vector<IPAddressRecord> rows = getIPAddresses(database);
            // Status 0 marks a row in use. With statuses 2, 0, 0 the second row is taken; with 1,
            // 3 no row matches and the first one serves. The chosen row ends the search even when
            // its address is empty, so the adapters are not asked then.
            for (const auto& row : rows)
                if (row.status == 0)
                    return operation::untagged(rowAddress(row));
            if (!rows.empty())
                return operation::untagged(rowAddress(rows.front()));
            const std::vector<std::wstring> addresses = systemHelper_->getAdaptersAddresses();
            if (!addresses.empty())
                return operation::untagged(addresses.front());
            // An empty address does not stop the report: getReportUrl then picks the production
            // endpoint unless an override is set.
            return operation::tagged(std::wstring());
        },
        L"getSenderIP()");
}

OsVersionInfo Adapter::getOsVersionInfo()
{
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getOsVersionInfo", 70, 71), LogManager::Warning, OsVersionInfo(),
        [&] { return systemHelper_->getOsVersionInfo(); }, L"getOsVersionInfo()");
}

std::wstring Adapter::getTorvelVersion()
{
    // Called by sendReport only when the caller gave no target version. An empty result leaves
    // "version_to" out of the body.
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getTorvelVersion", 77, 78), LogManager::Warning, std::wstring(),
        [&] { return systemHelper_->getComponentVersion(L"kvz"); }, L"getTorvelVersion()");
}

std::wstring Adapter::getVirtualization()
{
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getVirtualization", 84, 91), LogManager::Warning, std::wstring(),
        [&] {
            const int32_t code = systemHelper_->getVirtualization();
            // Codes start at 1 and the array at 0, so the range is checked before the subtraction:
            // 1 gives "vz", 3 gives "hyperv", 6 gives "ambrel", while 0, 7 and negative codes give
            // an empty text. The upper limit follows the array, so the order of its names must
            // match the codes.
            if (code < 1 || code > static_cast<int32_t>(std::size(kVirtualizationNames)))
                return operation::tagged(std::wstring());
            return operation::untagged(std::wstring(kVirtualizationNames[code - 1]));
        },
        L"getVirtualization()");
}

// Present and empty is a value of its own: it switches the POST off.
std::optional<std::wstring> Adapter::getEnvReportUrl()
{
    return operation::logOr(
        OPERATION_SITE("ReportUpdate::Adapter::getEnvReportUrl", 98, 107), LogManager::Warning,
        std::optional<std::wstring>(),
        [&] {
            // A local that goes when the lambda ends, which is why the value is copied into the
            // result.
            const VEnvironmentVariables environment = systemHelper_->getEnv();
            const auto variable = environment.find(L"TORVEL_REPORT_UPDATE_URL");
            // A missing variable gives no value, as does a failed read through the default above;
            // in both cases the sender address decides the endpoint.
            if (variable == environment.end())
                return operation::tagged(std::optional<std::wstring>());
            return operation::untagged(std::optional<std::wstring>(variable->second));
        },
        L"getEnvReportUrl()");
}

// With no value sendReport stops before it creates the flag's remover, so a file whose time could
// not be read is not deleted. The inner rethrow adds the operation and path to the error before it
// is logged. Exceptions of types other than vexception that get this far pass on to the caller.
std::optional<VDateTime> Adapter::getFlagFileLastWriteTime(const std::wstring& flagPath)
{
    try {
        return operation::rethrow(
            OPERATION_SITE("ReportUpdate::Adapter::getFlagFileLastWriteTime", 114, 116),
            [&] { return std::optional<VDateTime>(systemHelper_->getFileLastWriteTime(flagPath)); },
            L"getFlagFileLastWriteTime(%s)", flagPath);
    } catch (const vexception& error) {
        log(LogManager::Info,
            L"Cannot access start flag %s (THIS IS NORMAL in almost all real cases), report will be skipped: %s",
            flagPath, error.toString());
        return std::nullopt;
    }
}

}  // namespace ReportUpdate
