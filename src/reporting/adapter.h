// The report's front object: keeps the start flag, gathers the report's facts and posts the report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "core/datetime.h"
#include "reporting/report_database.h"
#include "reporting/system_helper.h"

namespace ReportUpdate {

class Adapter {
public:
    // Deletes the start flag when it goes; a failure is logged, never thrown.
    class FlagFileRemover {
    public:
        FlagFileRemover(std::wstring path, std::shared_ptr<ISystemHelper> systemHelper);
        ~FlagFileRemover();
        FlagFileRemover(const FlagFileRemover&) = delete;
        FlagFileRemover& operator=(const FlagFileRemover&) = delete;

    private:
        std::wstring path_;
        std::shared_ptr<ISystemHelper> systemHelper_;
    };

    // The usage-report service's deployments: scheme and host, no path.
    static const wchar_t* const productionReportUrl;
    static const wchar_t* const preproductionReportUrl;

    explicit Adapter(std::shared_ptr<ISystemHelper> systemHelper);
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    void createStartFlag(const std::wstring& flagPath);
    // Empty texts are filled in from the machine (operating system, version to) or left out (version from).
    void sendReport(const std::wstring& kind, int64_t resultCode, const std::wstring& flagPath,
                    const std::wstring& osName, const std::wstring& osVersion, const std::wstring& osArch,
                    const std::wstring& versionFrom, const std::wstring& versionTo);
    web::json::value getReportBody(int64_t resultCode, const VDateTime& flagTime, const std::wstring& osName,
                                   const std::wstring& osVersion, const std::wstring& osArch,
                                   const std::wstring& versionFrom, const std::wstring& versionTo,
                                   const std::wstring& adminGuid);
    // The override when it is set (an empty one disables the POST), else the endpoint the sender
    // address belongs to.
    std::wstring getReportUrl(const std::wstring& senderIp);

    // The facts: each logs its own failure at Warning and gives its default instead.
    using DatabaseHandle = std::optional<std::shared_ptr<IDatabase>>;
    DatabaseHandle getDatabase();
    std::wstring getAdminGuid(const DatabaseHandle& database);
    std::vector<IPAddressRecord> getIPAddresses(const DatabaseHandle& database);
    std::wstring getSenderIP(const DatabaseHandle& database);
    OsVersionInfo getOsVersionInfo();
    std::wstring getTorvelVersion();
    std::wstring getVirtualization();
    std::optional<std::wstring> getEnvReportUrl();
    // No value when the flag cannot be read, which is logged at Info: most runs have none.
    std::optional<VDateTime> getFlagFileLastWriteTime(const std::wstring& flagPath);

private:
    std::shared_ptr<ISystemHelper> systemHelper_;
    // The flag createStartFlag failed to make: its time, if it has one, is not this run's start.
    std::wstring unmadeFlag_;
};

}  // namespace ReportUpdate
