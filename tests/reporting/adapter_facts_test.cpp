// The report's facts, each from its real source, and each one's default when that source fails.
#include <gtest/gtest.h>

#include <memory>

#include "core/log_manager.h"
#include "core/registry.h"
#include "machine_version.h"
#include "report_fixture.h"
#include "reporting/adapter.h"
#include "reporting/ip_address.h"
#include "support/checks.h"
#include "support/machine_root.h"

namespace {

using reporttest::linesAt;
using ReportUpdate::Adapter;

std::string narrow(const std::wstring& text) { return cstr(text, CP_UTF8); }

Adapter makeAdapter() { return Adapter(std::make_shared<ReportUpdate::SystemHelper>()); }

// Adds nothing to the base fixture; it gives these tests their own suite name on top of the shared
// database, log and environment helpers.
class AdapterFacts : public reporttest::PanelDatabaseTest {};

TEST_F(AdapterFacts, SenderAddressIsTheFirstRowInUseOfThePanelsTable)
{
    // True in the process that started the fresh one, where the body has already run; the rest is
    // executed in the fresh process.
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(reporttest::kProviderRule);
    const struct {
        const char* rows;
        const wchar_t* sender;
    } cases[] = {
        {"('10.0.0.1', NULL, '3'), ('10.0.0.2', NULL, '0'), ('10.0.0.3', NULL, '0')", L"10.0.0.2"},
        {"('10.0.0.1', NULL, '3'), ('10.0.0.2', NULL, '7')", L"10.0.0.1"},
        {"('192.168.1.5', '203.0.113.9', '0')", L"203.0.113.9"},
        {"('192.168.1.5', '', '0')", L"192.168.1.5"},
        // Taken as it stands: no trimming, no check that it is an address.
        {"(' 10.70.0.1 ', NULL, '0')", L" 10.70.0.1 "},
    };
    Adapter adapter = makeAdapter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        fill("IP_Addresses", "`ip_address`, `public_ip_address`, `status`", c.rows);
        EXPECT_EQ(adapter.getSenderIP(adapter.getDatabase()), c.sender);
    }
    // No rows: the machine's first Ethernet address, whatever this machine has.
    fill("IP_Addresses", "`ip_address`", "");
    // The expected value comes from the same query the fallback relies on, because the address
    // differs from machine to machine.
    const auto machine = IPAddress::getAdaptersAddresses(true);
    EXPECT_EQ(adapter.getSenderIP(adapter.getDatabase()), machine.empty() ? L"" : machine.front());
    EXPECT_TRUE(linesAt(logs, LogManager::Warning).empty());
}

TEST_F(AdapterFacts, FactsFromTheirSources)
{
    if (svctest::ranInFreshProcess())
        return;
    // The getVirtualization answers are used up one per call, in the order written, so the five
    // calls below see 6, 0, 7, -1 and 1.
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) +
                            "componentInfo kvz:1 * text:18.0.61\n"
                            "getVirtualization - 1 int:6\n"
                            "getVirtualization - 1 int:0\n"
                            "getVirtualization - 1 int:7\n"
                            "getVirtualization - 1 int:-1\n"
                            "getVirtualization - 1 int:1\n");
    fill("clients", "`type`, `guid`", "('admin', '8f14e45f-admin')");
    Adapter adapter = makeAdapter();
    EXPECT_EQ(adapter.getAdminGuid(adapter.getDatabase()), L"8f14e45f-admin");
    EXPECT_EQ(adapter.getTorvelVersion(), L"18.0.61");
    // Code 6 gives ambrel and code 1 gives vz, while 0, 7 and -1 give an empty name. A code
    // without a name is not a failure, so it must not add to the warnings counted at the end.
    for (const wchar_t* name : {L"ambrel", L"", L"", L"", L"vz"})
        EXPECT_EQ(adapter.getVirtualization(), name);
    // Name and version depend on the machine, so they are only required to be there; the
    // architecture is fixed by the platform the tests are built for.
    const ReportUpdate::OsVersionInfo os = adapter.getOsVersionInfo();
    EXPECT_FALSE(os.name.empty());
    EXPECT_FALSE(os.version.empty());
    EXPECT_EQ(os.arch, L"x86_64");

    // Here nullopt removes the variable, and the adapter must report that differently from a
    // variable that is set but empty.
    environment.set(L"TORVEL_REPORT_UPDATE_URL", std::nullopt);
    EXPECT_EQ(adapter.getEnvReportUrl(), std::nullopt);
    // Present and empty is a value; the name is found in any letter case.
    environment.set(L"torvel_report_update_url", L"");
    EXPECT_EQ(adapter.getEnvReportUrl(), std::optional<std::wstring>(L""));
    EXPECT_TRUE(linesAt(logs, LogManager::Warning).empty());
}

TEST_F(AdapterFacts, EveryFactHasItsDefaultWhenItsSourceFails)
{
    // A version that has server levels, as the program started in the fresh process is told it.
    reporttest::MachineVersion version(reporttest::kServer2019);
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) +
                            "componentInfo kvz:1 * error:component unknown\n"
                            "getVirtualization - * error:not available\n");
    // A ServerLevels value of the wrong type fails the operating-system record.
    registry levels(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Server\\ServerLevels",
                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, false);
    // Four bytes, the size of a DWORD, so the type is what makes the value wrong and not its
    // length.
    const BYTE one[4] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(levels.key.get(), L"ServerCore", 0, REG_BINARY, one, sizeof one), ERROR_SUCCESS);
    Adapter adapter = makeAdapter();

    // The step is the method name expected in the warning's trace, which shows that the failure
    // was caught and logged by that method.
    struct Case {
        const char* fact;
        std::function<bool()> isDefault;
        const wchar_t* step;
    };
    // A database whose tables are gone: the helper connects, its queries fail.
    inDatabase().exec("DROP TABLE `clients`, `IP_Addresses`");
    // Taken while the database name is still valid; the guid and rows cases share this handle.
    const auto tablesGone = adapter.getDatabase();
    ASSERT_TRUE(tablesGone.has_value());
    // The database case must stay last, because it leaves the environment naming a database that
    // does not exist.
    const Case cases[] = {
        {"guid", [&] { return adapter.getAdminGuid(tablesGone).empty(); }, L"getAdminGuid()"},
        {"rows", [&] { return adapter.getIPAddresses(tablesGone).empty(); }, L"getIPAddresses()"},
        {"version", [&] { return adapter.getTorvelVersion().empty(); }, L"getTorvelVersion()"},
        {"virtualization", [&] { return adapter.getVirtualization().empty(); }, L"getVirtualization()"},
        {"os",
         [&] {
             // One bad value empties the whole record, including the parts that could still have
             // been read.
             const auto os = adapter.getOsVersionInfo();
             return os.name.empty() && os.version.empty() && os.arch.empty();
         },
         L"getOsVersionInfo()"},
        {"database",
         [&] {
             environment.set(L"TORVEL_DB_NAME", L"torvel_no_such_database");
             return !adapter.getDatabase().has_value();
         },
         L"getDatabase()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fact);
        // Counting before and after ties exactly one new warning to each fact, whatever the
        // earlier cases have logged.
        const size_t before = linesAt(logs, LogManager::Warning).size();
        EXPECT_TRUE(c.isDefault());
        const auto warnings = linesAt(logs, LogManager::Warning);
        ASSERT_EQ(warnings.size(), before + 1);
        EXPECT_NE(warnings.back().find(std::wstring(L"\n   at ") + c.step), std::wstring::npos)
            << narrow(warnings.back());
    }
    // Without a database the queries are not failures: nothing more is logged.
    const size_t before = linesAt(logs, LogManager::Warning).size();
    // An absent database was already reported when it failed to open, so the queries return their
    // empty defaults quietly and one cause is not logged several times.
    EXPECT_TRUE(adapter.getAdminGuid(std::nullopt).empty());
    EXPECT_TRUE(adapter.getIPAddresses(std::nullopt).empty());
    EXPECT_EQ(linesAt(logs, LogManager::Warning).size(), before);
    // A fact that cannot be had is a warning; the report can still go out without it.
    EXPECT_TRUE(linesAt(logs, LogManager::Error).empty());
}

TEST(AdapterFlagTime, MissingFlagIsOneInfoLine)
{
    svctest::LogRecorder logs;
    testsupport::TempDir dir;
    const std::wstring flag = dir.winPath() + L"\\torvel-report-cloning.flag";
    EXPECT_EQ(makeAdapter().getFlagFileLastWriteTime(flag), std::nullopt);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogManager::Info);
    // Only the fixed beginning is compared, since the text after the colon is the system's own
    // reason and varies.
    const std::wstring prefix =
        L"Cannot access start flag " + flag + L" (THIS IS NORMAL in almost all real cases), report will be skipped: ";
    EXPECT_EQ(lines[0].text.compare(0, prefix.size(), prefix), 0) << narrow(lines[0].text);
    // The trace carries the argument too, so the log line tells which flag was asked for.
    EXPECT_NE(lines[0].text.find(L"getFlagFileLastWriteTime(" + flag + L")"), std::wstring::npos);
}

TEST(AdapterSender, NoDatabaseAndNoAddressGivesAnEmptySender)
{
    // A namespace whose only adapter is down: the adapter query itself fails.
    if (reporttest::ranInNamespace(":"))
        return;
    svctest::LogRecorder logs;
    // With no database there are no rows to choose from, so the machine's adapters are asked; when
    // that fails as well, the caller gets an empty string and not an exception.
    EXPECT_EQ(makeAdapter().getSenderIP(std::nullopt), L"");
    const auto warnings = linesAt(logs, LogManager::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(L"GetAdaptersAddresses failed"), std::wstring::npos) << narrow(warnings[0]);
    // The single warning names getSenderIP as the step, so the failed adapter query is handled
    // there and not passed on.
    EXPECT_NE(warnings[0].find(L"getSenderIP()"), std::wstring::npos);
}

}  // namespace
