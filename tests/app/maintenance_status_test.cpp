#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/startup_handler.h"
#include "core/log_manager.h"
#include "core/unique_resource.h"
#include "support/links.h"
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

// A reader of the file through the platform's own open, so that its share mode counts.
class Reader {
public:
    Reader(const std::wstring& path, DWORD share)
        : file_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        EXPECT_TRUE(file_) << GetLastError();
    }

    // Everything the file holds now, read from its start.
    std::string text() const
    {
        std::string content;
        char buffer[4096];
        DWORD read = 0;
        SetFilePointer(file_.get(), 0, nullptr, FILE_BEGIN);
        while (ReadFile(file_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
            content.append(buffer, read);
        return content;
    }

    // Closes the file after the given time, as a reader that is done with it.
    void releaseAfter(DWORD milliseconds)
    {
        releaser_ = std::thread([this, milliseconds] {
            Sleep(milliseconds);
            file_.reset();
        });
    }

    ~Reader()
    {
        if (releaser_.joinable())
            releaser_.join();
    }

private:
    UniqueHandle file_;
    std::thread releaser_;
};

size_t linesWith(const svctest::LogRecorder& logs, LogLevel level, const std::wstring& text)
{
    size_t count = 0;
    for (const auto& line : logs.lines())
        count += line.level == level && line.text.find(text) != std::wstring::npos;
    return count;
}

size_t errorsWith(const svctest::LogRecorder& logs, const std::wstring& text)
{
    return linesWith(logs, LogManager::Error, text);
}

size_t warningsWith(const svctest::LogRecorder& logs, const std::wstring& text)
{
    return linesWith(logs, LogManager::Warning, text);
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
        inDatabase().exec(
            "INSERT INTO misc VALUES ('vps_cloning_maintenance_mode', 'true'), "
            "('vps_cloning_reset_init_conf', 'true'), ('vps_cloning_mode', 'true')");
    }

    std::string maintenanceDir() const { return data.path() + "/var/maintenance"; }
    std::string statusPath() const { return maintenanceDir() + "/status.json"; }
    std::wstring statusWinPath() const { return data.winPath() + L"\\var\\maintenance\\status.json"; }
    // The names in the file's folder.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(maintenanceDir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string stubRules() const { return "getString PRODUCT_DATA_D * text:" + narrow(data.winPath()) + "\n"; }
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
    Reader reader(statusWinPath(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    handler.updateMaintenanceStatus(7, "Preparing Torvel master key...");
    EXPECT_EQ(reader.text(), lockManagerDocument);
    EXPECT_EQ(readFile(statusPath()), maintenanceStatusDocument(7, "Preparing Torvel master key..."));
    // Nothing is left beside it.
    EXPECT_EQ(entries(), std::vector<std::string>{"status.json"});
    // The data directory is asked anew at every update.
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(errorsWith(logs, L""), 0u);
}

// A reader that holds the file keeps the program from replacing it; the update is then written in
// place when the reader shares writing, and otherwise fails as the open of the file.
TEST_F(MaintenanceStatusTest, UpdateWhileAReaderHoldsTheFileLandsInPlaceWhenTheReaderSharesWriting)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    const std::string second = maintenanceStatusDocument(7, "Preparing Torvel master key...");
    const struct {
        const char* name;
        DWORD share;
        bool lands;
    } cases[] = {
        {"read and write", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"read only", FILE_SHARE_READ, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t errorsBefore = errorsWith(logs, L"");
        handler.updateMaintenanceStatus(0, "Preparing Torvel lock manager...");
        ASSERT_EQ(readFile(statusPath()), lockManagerDocument);
        {
            Reader reader(statusWinPath(), c.share);
            handler.updateMaintenanceStatus(7, "Preparing Torvel master key...");
            EXPECT_EQ(reader.text(), c.lands ? second : lockManagerDocument);
        }
        EXPECT_EQ(readFile(statusPath()), c.lands ? second : lockManagerDocument);
        EXPECT_EQ(entries(), std::vector<std::string>{"status.json"});
        // The failure names the file the panel reads, as its open.
        EXPECT_EQ(errorsWith(logs, L"Open file '" + statusWinPath() + L"'"), c.lands ? 0u : 1u);
        EXPECT_EQ(errorsWith(logs, L""), errorsBefore + (c.lands ? 0u : 1u));
    }
    EXPECT_EQ(errorsWith(logs, L".tmp"), 0u);
}

// The file outside the data folder that a planted link or second name points at.
struct Victim {
    testsupport::TempDir folder;
    const fs::path path = fs::path(folder.path()) / "victim.txt";
    const std::wstring winPath = folder.winPath() + L"\\victim.txt";
};

// A link or a second name under the name of the file written beside status.json fails the update,
// named in a Warning, and nothing outside the folder is written through it; a file left by an
// ended run goes.
TEST_F(MaintenanceStatusTest, PlantedTemporaryNameIsNeverWrittenThrough)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    const Victim victim;
    const fs::path temporary = statusPath() + ".tmp";
    const std::wstring namesTheTemporary = L"'" + statusWinPath() + L".tmp'";
    const struct {
        const char* name;
        std::function<void()> plant;
        bool lands;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(victim.path, temporary); }, false},
        {"link to a missing file", [&] { fs::create_symlink(fs::path(victim.folder.path()) / "new.txt", temporary); },
         false},
        {"hard link", [&] { fs::create_hard_link(victim.path, temporary); }, false},
        {"file left by an ended run", [&] { apptest::writeFile(temporary.string(), "{\n\t\"progress\" : 9"); }, true},
    };
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    uint32_t progress = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(statusPath());
        fs::remove(temporary);
        apptest::writeFile(victim.path.string(), "outside\n");
        c.plant();
        const size_t errorsBefore = errorsWith(logs, namesTheTemporary);
        const size_t warningsBefore = warningsWith(logs, namesTheTemporary);
        handler.updateMaintenanceStatus(++progress, "Step");
        EXPECT_EQ(readFile(victim.path.string()), "outside\n");
        EXPECT_FALSE(fs::exists(fs::path(victim.folder.path()) / "new.txt"));
        if (c.lands) {
            EXPECT_EQ(readFile(statusPath()), maintenanceStatusDocument(progress, "Step"));
            EXPECT_EQ(entries(), std::vector<std::string>{"status.json"});
        } else {
            EXPECT_FALSE(fs::exists(statusPath()));
            EXPECT_TRUE(fs::exists(fs::symlink_status(temporary)));
        }
        EXPECT_EQ(warningsWith(logs, namesTheTemporary), warningsBefore + (c.lands ? 0u : 1u));
        EXPECT_EQ(errorsWith(logs, namesTheTemporary), errorsBefore + (c.lands ? 0u : 1u));
    }
}

// When the file beside it cannot be made, the update is written in place; a link or a second name
// planted at status.json is refused then, so nothing outside the folder is overwritten.
TEST_F(MaintenanceStatusTest, InPlaceWriteNeverGoesThroughALinkAtTheFile)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    const Victim victim;
    fs::create_directories(statusPath() + ".tmp");
    const struct {
        const char* name;
        std::function<bool()> plant;
        bool lands;
    } cases[] = {
        {"file of its own",
         [&] {
             // Longer than the next document: the write in place leaves none of it behind.
             apptest::writeFile(statusPath(), maintenanceStatusDocument(50, "A longer message than the next one"));
             return true;
         },
         true},
        {"hard link",
         [&] {
             fs::create_hard_link(victim.path, statusPath());
             return true;
         },
         false},
        // Last: where the platform makes no symbolic links, the test ends here.
        {"symbolic link", [&] { return testsupport::makeFileLink(statusWinPath(), victim.winPath); }, false},
    };
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    const std::wstring namesTheFile = L"'" + statusWinPath() + L"'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(statusPath());
        apptest::writeFile(victim.path.string(), "outside\n");
        if (!c.plant()) {
            GTEST_SKIP() << testsupport::whyNoLinks();
        }
        const size_t errorsBefore = errorsWith(logs, namesTheFile);
        handler.updateMaintenanceStatus(3, "Step");
        EXPECT_EQ(readFile(victim.path.string()), "outside\n");
        // A refused file is logged as a failed update, and the run goes on.
        EXPECT_EQ(errorsWith(logs, namesTheFile), errorsBefore + (c.lands ? 0u : 1u));
        if (c.lands) {
            EXPECT_EQ(readFile(statusPath()), maintenanceStatusDocument(3, "Step"));
        }
    }
}

// A link or a second name at status.json itself is replaced by the update's rename and removed at
// the end as a name, never written through; a deduplicated folder on the way is no link at all.
TEST_F(MaintenanceStatusTest, ALinkOrASecondNameAtTheFileIsReplacedAndRemovedAsAName)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    const Victim victim;
    const std::wstring maintenanceWinPath = data.winPath() + L"\\var\\maintenance";
    enum Needs { Nothing, Links, Deduplication };
    const struct {
        const char* name;
        Needs needs;
        std::function<bool()> plant;
    } cases[] = {
        {"hard link", Nothing, [&] { return testsupport::makeHardLink(statusWinPath(), victim.winPath); }},
        {"deduplicated folders", Deduplication,
         [&] {
             return testsupport::markDeduplicated(data.winPath() + L"\\var") &&
                    testsupport::markDeduplicated(maintenanceWinPath);
         }},
        {"symbolic link", Links, [&] { return testsupport::makeFileLink(statusWinPath(), victim.winPath); }},
    };
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    testsupport::LeftOut leftOut;
    for (const auto& c : cases) {
        // Each once updated before the end, and once met only by the end.
        for (const bool updated : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (updated ? ", updated" : ", at the end"));
            inDatabase().exec("REPLACE INTO misc VALUES ('vps_cloning_maintenance_mode', 'true')");
            fs::remove(statusPath());
            apptest::writeFile(victim.path.string(), "outside\n");
            const auto victimTime = fs::last_write_time(victim.path) - std::chrono::hours(24);
            fs::last_write_time(victim.path, victimTime);
            if (!c.plant()) {
                const std::string why =
                    c.needs == Links ? testsupport::whyNoLinks() : testsupport::whyNoDeduplication();
                ASSERT_TRUE(c.needs != Nothing && !why.empty());
                leftOut.add(c.name, why);
                break;
            }
            const size_t warningsBefore = warningsWith(logs, L"");
            const size_t errorsBefore = errorsWith(logs, L"");
            if (updated) {
                handler.updateMaintenanceStatus(7, "Step");
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(statusPath())));
                EXPECT_EQ(fs::hard_link_count(statusPath()), 1u);
                EXPECT_EQ(readFile(statusPath()), maintenanceStatusDocument(7, "Step"));
            }
            handler.updateMaintenanceStatus(100, "Finished");
            EXPECT_FALSE(fs::exists(fs::symlink_status(statusPath())));
            EXPECT_EQ(readFile(victim.path.string()), "outside\n");
            EXPECT_EQ(fs::last_write_time(victim.path), victimTime);
            EXPECT_EQ(errorsWith(logs, L""), errorsBefore);
            // Only the forced removal of a file with another name says that it removed just the name.
            EXPECT_EQ(warningsWith(logs, L"") - warningsBefore, c.needs == Nothing && !updated ? 1u : 0u);
        }
    }
    SKIP_LEFT_OUT(leftOut);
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
    EXPECT_EQ(errorsWith(logs, L"Open file '" + statusWinPath() + L"'"), 2u);
    EXPECT_FALSE(fs::exists(maintenanceDir()));
}

TEST_F(MaintenanceStatusTest, HundredOrMoreRemovesTheFileAndClosesTheMaintenanceState)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(stubRules());
    torvelstartuphandler handler;
    handler.maintenanceMode = true;
    constexpr DWORD kNoReader = ~DWORD{0};
    constexpr DWORD kHeldThroughout = 0;
    const struct {
        uint32_t progress;
        bool fileBefore;
        DWORD readerShare;
        DWORD readerHolds;
        bool removed;
    } cases[] = {
        {100, true, kNoReader, kHeldThroughout, true},
        {150, false, kNoReader, kHeldThroughout, true},
        {100, true, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kHeldThroughout, true},
        // A slow reader that denies deleting for longer than an update waits: the removal outwaits it.
        {100, true, FILE_SHARE_READ, 700, true},
        // A reader that never lets go: the removal gives up and the file stays.
        {100, true, FILE_SHARE_READ | FILE_SHARE_WRITE, kHeldThroughout, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.progress << " reader " << c.readerShare << " for " << c.readerHolds);
        inDatabase().exec(
            "REPLACE INTO misc VALUES ('vps_cloning_maintenance_mode', 'true'), "
            "('vps_cloning_reset_init_conf', 'true')");
        if (c.fileBefore)
            handler.updateMaintenanceStatus(50, "Almost");
        ASSERT_EQ(fileExists(statusPath()), c.fileBefore);
        const size_t errorsBefore = errorsWith(logs, L"");
        {
            std::optional<Reader> reader;
            if (c.readerShare != kNoReader)
                reader.emplace(statusWinPath(), c.readerShare);
            if (c.readerHolds != kHeldThroughout)
                reader->releaseAfter(c.readerHolds);
            handler.updateMaintenanceStatus(c.progress, "Finished");
        }
        EXPECT_EQ(fileExists(statusPath()), !c.removed);
        EXPECT_EQ(errorsWith(logs, L"status.json"), errorsBefore + (c.removed ? 0u : 1u));
        // The cloning is complete: the panel leaves its maintenance state either way.
        EXPECT_EQ(misc(), miscRows({{"vps_cloning_mode", "true"}, {"vps_cloning_reset_init_conf", "false"}}));
        fs::remove(statusPath());
    }
}

TEST_F(MaintenanceStatusTest, FileThatCannotBeRemovedIsLoggedAndTheMaintenanceStateStillCloses)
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
    EXPECT_TRUE(fs::is_directory(statusPath()));
    EXPECT_EQ(misc(), miscRows({{"vps_cloning_mode", "true"}, {"vps_cloning_reset_init_conf", "false"}}));
}

}  // namespace
