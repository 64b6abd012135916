/*
 * Runs two fixed queries over the one connection that the object holds, each inside
 * operation::rethrow. Fields are fetched as text by column position, and only the status becomes a
 * number, through statusFromText. Nothing is cached, so each call queries the database again.
 */
#include "reporting/report_database.h"

#include <stdexcept>

#include "core/operation.h"
#include "core/strings.h"

namespace ReportUpdate {

namespace {

// The standard text-to-unsigned-long conversion at 32 bits, wherever long is wider: leading blanks,
// an optional sign, digits up to the first other character.
uint32_t statusFromText(const std::wstring& text)
{
    const DecimalScan scan = scanDecimal(text, 0xFFFFFFFFull);
    if (!scan.hasDigits)
        throw std::invalid_argument("invalid stoul argument");
    if (scan.magnitude > 0xFFFFFFFFull)
        throw std::out_of_range("stoul argument out of range");
    // The range check saw the magnitude alone: "-1" passes and becomes 4294967295, while
    // "4294967296" has already been thrown out.
    const uint32_t value = static_cast<uint32_t>(scan.magnitude);
    // A minus sign wraps, as the conversion does.
    return scan.negative ? 0u - value : value;
}

}  // namespace

Database::Database() : database_(true) {}

std::wstring Database::getAdminGuid()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::Database::getAdminGuid", 41, 48),
        [&] {
            // Without an ORDER BY, the database chooses which row is returned if several have the
            // type 'admin'.
            RecordSetPtr rows = database_.query(L"SELECT `guid` FROM `clients` WHERE `type` = 'admin' LIMIT 1");
            if (!rows->next())
                return std::wstring();
            return getFieldString(rows, 0);
        },
        L"getAdminGuid()");
}

std::vector<IPAddressRecord> Database::getIPAddresses()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::Database::getIPAddresses", 54, 67),
        [&] {
            RecordSetPtr rows =
                database_.query(L"SELECT `ip_address`, `public_ip_address`, `status` FROM `IP_Addresses`");
            std::vector<IPAddressRecord> records;
            while (rows->next()) {
                IPAddressRecord record;
                // Indexes follow the SELECT list, so reordering its columns means changing them
                // here. A status without digits or out of range throws, and the rows already
                // gathered are lost with it.
                record.status = statusFromText(getFieldString(rows, 2));
                record.publicIpAddress = getFieldString(rows, 1);
                record.ipAddress = getFieldString(rows, 0);
                records.push_back(std::move(record));
            }
            return records;
        },
        L"getIPAddresses()");
}

}  // namespace ReportUpdate
