// The report's queries against a panel database of the test's own on the private server.
#include <gtest/gtest.h>

#include "core/exception.h"
#include "report_fixture.h"
#include "reporting/report_database.h"

namespace {

using reporttest::kProviderRule;

// SetUp makes both tables anew, so a test starts without rows and sees only what it puts in with
// fill.
class ReportDatabaseTest : public reporttest::PanelDatabaseTest {};

TEST_F(ReportDatabaseTest, AdminGuidIsTheFirstAdministratorsOrEmpty)
{
    if (svctest::ranInFreshProcess())
        return;
    // The stub has to stand before the first Database is made: connecting asks the panel service
    // for the provider name.
    svctest::PanelStub stub(kProviderRule);
    const struct {
        const char* rows;
        const wchar_t* guid;
    } cases[] = {
        {"", L""},
        {"('client', 'c-1')", L""},
        {"('admin', NULL)", L""},
        {"('admin', '')", L""},
        {"('client', 'c-1'), ('admin', '8f14e45f-admin'), ('admin', 'second')", L"8f14e45f-admin"},
    };
    // fill deletes the earlier case's rows first, so the cases do not add up; with an empty rows
    // text it sends no INSERT and the table stays empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        fill("clients", "`type`, `guid`", c.rows);
        EXPECT_EQ(ReportUpdate::Database().getAdminGuid(), c.guid);
    }
    EXPECT_FALSE(
        dbtest::loggedLines(logs, L"SQL: SELECT `guid` FROM `clients` WHERE `type` = 'admin' LIMIT 1").empty());
}

TEST_F(ReportDatabaseTest, IPAddressRowsComeInTableOrder)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(kProviderRule);
    // The status texts follow stoul: ' 7' skips the space and gives 7, '12abc' stops at the letter
    // and gives 12, '-1' wraps to 4294967295. A NULL address is expected as empty text.
    fill(
        "IP_Addresses", "`ip_address`, `public_ip_address`, `status`",
        "('192.168.1.5', '203.0.113.9', '0'), (NULL, NULL, ' 7'), ('10.0.0.2', '', '12abc'), ('10.0.0.3', NULL, '-1')");
    const auto records = ReportUpdate::Database().getIPAddresses();
    // Stops the test on a wrong count, since the loop below uses the same index for the four
    // expected rows.
    ASSERT_EQ(records.size(), 4u);
    const struct {
        const wchar_t* ip;
        const wchar_t* publicIp;
        uint32_t status;
    } expected[] = {
        {L"192.168.1.5", L"203.0.113.9", 0}, {L"", L"", 7}, {L"10.0.0.2", L"", 12}, {L"10.0.0.3", L"", 4294967295u}};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].ipAddress, expected[i].ip);
        EXPECT_EQ(records[i].publicIpAddress, expected[i].publicIp);
        EXPECT_EQ(records[i].status, expected[i].status);
    }

    fill("IP_Addresses", "`ip_address`", "");
    EXPECT_TRUE(ReportUpdate::Database().getIPAddresses().empty());
}

TEST_F(ReportDatabaseTest, StatusThatIsNoNumberFailsTheWholeList)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(kProviderRule);
    const struct {
        const char* status;
        const wchar_t* message;
    } cases[] = {
        {"NULL", L"invalid stoul argument"},
        {"''", L"invalid stoul argument"},
        {"'abc'", L"invalid stoul argument"},
        {"'4294967296'", L"stoul argument out of range"},
    };
    // The first row is good in each case, so the failure shows that one bad status costs the whole
    // list. 4294967296 is 2^32, one more than 32 bits hold.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fill("IP_Addresses", "`ip_address`, `status`",
             std::string("('192.0.2.1', '0'), ('192.0.2.2', ") + c.status + ")");
        try {
            ReportUpdate::Database().getIPAddresses();
            ADD_FAILURE() << "no failure";
        } catch (const vexception& error) {
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.trace.back().context, L"getIPAddresses()");
            EXPECT_EQ(error.trace.back().function, "ReportUpdate::Database::getIPAddresses");
        }
    }
}

TEST_F(ReportDatabaseTest, DatabaseThatDoesNotAnswerFailsTheConstruction)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(kProviderRule);
    // SetUp has already set this name once; the override keeps the value from before its first
    // set, so that one comes back at the end.
    environment.set(L"TORVEL_DB_NAME", L"torvel_no_such_database");
    EXPECT_THROW(ReportUpdate::Database(), vexception);
}

}  // namespace
