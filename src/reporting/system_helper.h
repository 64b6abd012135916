// The report component's one door to the machine, the panel service, the panel database and the
// network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include "core/datetime.h"
#include "core/environment.h"

namespace ReportUpdate {

class IDatabase;

struct OsVersionInfo {
    std::wstring name;     // "Windows-server", "Windows-server-core", "Windows-server-nano", ...
    std::wstring version;  // "10.0.17763" or "6.3"
    std::wstring arch;     // "x86_64", "ia64" or "i386"
};

class ISystemHelper {
public:
    virtual ~ISystemHelper() = default;
    // UTC throughout.
    virtual VDateTime getSystemTime() = 0;
    virtual VDateTime getFileLastWriteTime(const std::wstring& path) = 0;
    virtual utility::datetime getUtcNow() = 0;
    // Creates the file when missing and moves its last-write time to now.
    virtual void touchFile(const std::wstring& path) = 0;
    // A file that is already gone counts as removed.
    virtual void removeFile(const std::wstring& path) = 0;
    virtual std::wstring getComponentVersion(const std::wstring& name) = 0;
    // Unicast addresses of the Ethernet adapters that are up, without IPv6 link-local ones.
    virtual std::vector<std::wstring> getAdaptersAddresses() = 0;
    virtual VEnvironmentVariables getEnv() = 0;
    virtual int32_t getVirtualization() = 0;
    // A new helper with a connection of its own.
    virtual std::shared_ptr<IDatabase> getDatabase() = 0;
    // Posts the document to base + path and returns the reply's body.
    virtual std::wstring sendRequest(const web::uri& base, const web::uri& path, const std::wstring& forwardedFor,
                                     const web::json::value& body) const = 0;
    virtual OsVersionInfo getOsVersionInfo() = 0;
};

// Stateless: every operation is a traced call into another layer.
class SystemHelper : public ISystemHelper {
public:
    VDateTime getSystemTime() override;
    VDateTime getFileLastWriteTime(const std::wstring& path) override;
    utility::datetime getUtcNow() override;
    void touchFile(const std::wstring& path) override;
    void removeFile(const std::wstring& path) override;
    std::wstring getComponentVersion(const std::wstring& name) override;
    std::vector<std::wstring> getAdaptersAddresses() override;
    VEnvironmentVariables getEnv() override;
    int32_t getVirtualization() override;
    std::shared_ptr<IDatabase> getDatabase() override;
    std::wstring sendRequest(const web::uri& base, const web::uri& path, const std::wstring& forwardedFor,
                             const web::json::value& body) const override;
    OsVersionInfo getOsVersionInfo() override;
};

}  // namespace ReportUpdate
