// The report's view of the panel database: the administrator's identifier and the panel's table
// of IP addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/kvz_database.h"

namespace ReportUpdate {

// One row of the panel's IP_Addresses table.
struct IPAddressRecord {
    std::wstring ipAddress;
    std::wstring publicIpAddress;
    uint32_t status = 0;
};

class IDatabase {
public:
    virtual ~IDatabase() = default;
    // Empty when the panel has no administrator row or its identifier is empty.
    virtual std::wstring getAdminGuid() = 0;
    // In the order the database returns the rows.
    virtual std::vector<IPAddressRecord> getIPAddresses() = 0;
};

// Connected from construction to destruction; each instance has a connection of its own.
class Database : public IDatabase {
public:
    Database();

    std::wstring getAdminGuid() override;
    std::vector<IPAddressRecord> getIPAddresses() override;

private:
    KVZDatabase database_;
};

}  // namespace ReportUpdate
