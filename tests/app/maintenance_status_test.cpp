#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/startup_handler.h"
#include "core/log_manager.h"
#include "app_fixture.h"
#include "db_fixture.h"
#include "panel_database_test.h"
#include "support/checks.h"

namespace {

namespace fs = std::filesystem;
using apptest::fileExists;
using apptest::readFile;

using testsupport::narrow;

using Rows = std::vector<std::vector<std::optional<std::string>>>;

Rows miscRows(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    Rows rows;
    for (const auto& [param, value] : pairs)
        rows.push_back({std::string(param), std::string(value)});
    return rows;
}

size_t errorsWith(const svctest::LogRecorder& logs, const std::wstring& text)
{
    size_t count = 0;
    for (const auto& line : logs.lines())
        count += line.level == LogManager::Error && line.text.find(text) != std::wstring::npos;
    return count;
}

TEST(MaintenanceStatusDocument, BytesAreThePanelsStyledLayout)
{
    struct Case {
        uint32_t progress;
        const char* message;
        const char* bytes;
    } cases[] = {
        {5, "Preparing Torvel master key...",
         "{\n\t\"message\" : \"Preparing Torvel master key...\",\n\t\"progress\" : 5,\n\t\"status\" : \"clone\"\n}\n"},
        {0, "", "{\n\t\"message\" : \"\",\n\t\"progress\" : 0,\n\t\"status\" : \"clone\"\n}\n"},
        {4294967295u, "a/b",
         "{\n\t\"message\" : \"a/b\",\n\t\"progress\" : 4294967295,\n\t\"status\" : \"clone\"\n}\n"},
        // Quote and backslash escaped, the short control escapes, \u with lower-case digits.
        {42, "say \"hi\" C:\\x\b\f\n\r\t\x01\x1f \xc3\xa9 \xf0\x9f\x98\x80",
         "{\n\t\"message\" : \"say \\\"hi\\\" C:\\\\x\\b\\f\\n\\r\\t\\u0001\\u001f \\u00e9 \\ud83d\\ude00\",\n"
         "\t\"progress\" : 42,\n\t\"status\" : \"clone\"\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(maintenanceStatusDocument(c.progress, c.message), c.bytes);
    }
}

// Each test runs in a process of its own: the panel-service client is built once per process.
class MaintenanceStatusTest : public apptest::PanelDatabaseTest {
protected:
    void SetUp() override
    {
        apptest::PanelDatabaseTest::SetUp();
        fs::create_directories(maintenanceDir());
        inDatabase().exec("INSERT INTO misc VALUES ('vps_cloning_maintenance_mode', 'true'), "
                          "('vps_cloning_reset_init_conf', 'true'), ('vps_cloning_mode', 'true')");
    }

    std::string maintenanceDir() const { return data.path() + "/var/maintenance"; }
    std::string statusPath() const { return maintenanceDir() + "/status.json"; }
    std::string stubRules() const
    {
        return "getString PRODUCT_DATA_D * text:" + narrow(data.winPath()) + "\n";
    }
    Rows misc() { return inDatabase().rows("SELECT param, val FROM misc ORDER BY param"); }

    testsupport::MachineRoot machine;
    testsupport::TempDir data;
    svctest::LogRecorder logs;
};

const char* const lockManagerDocument =
    "{\n\t\"message\" : \"Preparing Torvel lock manager...\",\n\t\"progress\" : 0,\n\t\"status\" : \"clone\"\n}\n";

TEST_F(MaintenanceStatusTest, NothingHappensOutsideMaintenance)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    torvelstartuphandler handler;
    handler.updateMaintenanceStatus(0, "Preparing Torvel lock manager...");
    handler.updateMaintenanceStatus(100, "Done");
    EXPECT_FALSE(fileExists(statusPath()));
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(misc(), miscRows({{"vps_cloning_maintenance_mode", "true"},
                                {"vps_cloning_mode", "true"},
                                {"vps_cloning_reset_init_conf", "true"}}));
}

TEST_F(MaintenanceStatusTest, EachUpdateReplacesTheWholeFileAtOnce)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    handler.updateMaintenanceStatus(0, "Preparing Torvel lock manager...");
    EXPECT_EQ(readFile(statusPath()), lockManagerDocument);

    // A reader that opened the file before the next update still reads the whole earlier
    // document: the file was replaced, not truncated and rewritten under it.
    std::ifstream reader(statusPath(), std::ios::binary);
    handler.updateMaintenanceStatus(7, "Preparing Torvel master key...");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()),
              lockManagerDocument);
    EXPECT_EQ(readFile(statusPath()), maintenanceStatusDocument(7, "Preparing Torvel master key..."));
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(maintenanceDir()), fs::directory_iterator()), 1);
    // The data directory is asked anew at every update.
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(errorsWith(logs, L""), 0u);
}

TEST_F(MaintenanceStatusTest, MissingDirectoryIsLoggedAtEveryUpdateAndTheRunGoesOn)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    fs::remove_all(maintenanceDir());
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    handler.updateMaintenanceStatus(1, "one");
    handler.updateMaintenanceStatus(2, "two");
    EXPECT_EQ(errorsWith(logs, L"Update maintenance status"), 2u);
    EXPECT_FALSE(fs::exists(maintenanceDir()));
}

TEST_F(MaintenanceStatusTest, HundredOrMoreRemovesTheFileAndClosesTheMaintenanceState)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    const struct {
        uint32_t progress;
        bool fileBefore;
    } cases[] = {{100, true}, {150, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        inDatabase().exec("REPLACE INTO misc VALUES ('vps_cloning_maintenance_mode', 'true'), "
                          "('vps_cloning_reset_init_conf', 'true')");
        if (c.fileBefore)
            handler.updateMaintenanceStatus(50, "Almost");
        ASSERT_EQ(fileExists(statusPath()), c.fileBefore);
        handler.updateMaintenanceStatus(c.progress, "Finished");
        EXPECT_FALSE(fileExists(statusPath()));
        EXPECT_EQ(misc(), miscRows({{"vps_cloning_mode", "true"}, {"vps_cloning_reset_init_conf", "false"}}));
    }
    EXPECT_EQ(errorsWith(logs, L""), 0u);
}

TEST_F(MaintenanceStatusTest, FileThatCannotBeRemovedLeavesTheDatabaseAlone)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    // A directory in the file's place cannot be deleted as a file.
    fs::create_directories(statusPath());
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    handler.updateMaintenanceStatus(100, "Finished");
    EXPECT_EQ(errorsWith(logs, L"Update maintenance status"), 1u);
    EXPECT_EQ(misc(), miscRows({{"vps_cloning_maintenance_mode", "true"},
                                {"vps_cloning_mode", "true"},
                                {"vps_cloning_reset_init_conf", "true"}}));
}

}  // namespace
