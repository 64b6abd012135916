/*
 * Exercises two checks of the startup handler: that both passwords can be fetched from the panel
 * service, and that the panel database answers and yields its switches. A scripted stub plays the
 * panel service, while the database is a real one that the tests redirect through environment
 * variables. Results are judged by the returned value, the handler's switches, the requests that
 * reached the stub, the recorded waits and the log. Stub rules, variables and registry values are
 * set up before the handler is created, except where a test changes them midway on purpose.
 */
#include <gtest/gtest.h>

#include "app/startup_handler.h"
#include "core/log_manager.h"
#include "core/registry.h"
#include "core/strings.h"
#include "app_fixture.h"
#include "panel_database_test.h"
#include "support/checks.h"

namespace {

// An empty text is found in every line, so passing one counts all lines of the level.
size_t linesWith(const svctest::LogRecorder& logs, LogLevel level, const std::wstring& text)
{
    size_t count = 0;
    for (const auto& line : logs.lines())
        count += line.level == level && line.text.find(text) != std::wstring::npos;
    return count;
}

// Keeps the order of arrival and joins method and argument with a space, the form in which the
// expected lists are written.
std::vector<std::string> requested(const svctest::PanelStub& stub)
{
    std::vector<std::string> lines;
    for (const auto& request : stub.requests())
        lines.push_back(request.method + " " + request.argument);
    return lines;
}

// Each test runs in a process of its own: the panel-service client is built once per process.
TEST(PasswordCheck, AnswersWhetherBothPasswordsArrive)
{
    if (svctest::ranInFreshProcess())
        return;
    testsupport::MachineRoot machine;
    // One stub for the whole test, its rules used up in the order of the cases.
    svctest::PanelStub stub(
        "getPassword TORVEL_DATABASE_PASSWORD 1 text:\n"
        "getPassword mysql_kvz_root_pwd 1 text:\n"
        "getPassword TORVEL_DATABASE_PASSWORD 1 error:no such password\n"
        "getPassword TORVEL_DATABASE_PASSWORD 1 text:x\n"
        "getPassword mysql_kvz_root_pwd 1 error:locked\n");
    // The first case uses up rules one and two, the second only rule three, the third rules four
    // and five. Moving a case, or one more request in it, shifts the answers of those after it.
    const struct {
        const char* name;
        bool expected;
        std::vector<std::string> asked;
    } cases[] = {
        // Empty passwords pass: only their arrival counts.
        {"both empty", true, {"getPassword TORVEL_DATABASE_PASSWORD", "getPassword mysql_kvz_root_pwd"}},
        // The root password is not asked once the first request failed.
        {"database password refused", false, {"getPassword TORVEL_DATABASE_PASSWORD"}},
        {"root password refused", false, {"getPassword TORVEL_DATABASE_PASSWORD", "getPassword mysql_kvz_root_pwd"}},
    };
    // The stub keeps the requests of all cases, so each case compares only those past this index:
    // it is 2 after the first case and 3 after the second.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svctest::LogRecorder logs;
        torvelstartuphandler handler;
        EXPECT_EQ(handler.checkAdminAndRootPasswords(), c.expected);
        const auto all = requested(stub);
        // The clamp keeps the iterator within the list even if fewer requests were recorded than
        // before.
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size()));
        EXPECT_EQ(std::vector<std::string>(from, all.end()), c.asked);
        seen = all.size();
        EXPECT_EQ(linesWith(logs, LogManager::Error, L"Check that admin and MySQL root password is set"),
                  c.expected ? 0u : 1u);
    }
}

TEST(PasswordCheck, UnreachablePanelServiceFailsTheCheck)
{
    if (svctest::ranInFreshProcess())
        return;
    testsupport::MachineRoot machine;
    // Has to precede the first request, so that the client of this process looks for a pipe that
    // nobody serves.
    svctest::setPanelPipe(svctest::unusedPipeName());
    svctest::PauseRecorder pauses;
    svctest::LogRecorder logs;
    torvelstartuphandler handler;
    EXPECT_FALSE(handler.checkAdminAndRootPasswords());
    // At least one wait must have been recorded before the check gave up; their number is left
    // open.
    EXPECT_FALSE(pauses.pauses().empty());
    EXPECT_EQ(linesWith(logs, LogManager::Error, L"Check that admin and MySQL root password is set"), 1u);
}

class DatabaseCheckTest : public apptest::PanelDatabaseTest {
protected:
    void setSwitches(const std::string& value)
    {
        inDatabase().exec("DELETE FROM misc");
        if (value != "<none>")
            inDatabase().exec("INSERT INTO misc VALUES ('vps_cloning_mode', '" + value +
                              "'), "
                              "('vps_cloning_maintenance_mode', '" +
                              value + "'), ('ip_auto_remap', '" + value + "')");
    }

    testsupport::MachineRoot machine;
    apptest::DatabasePauses pauses;
    svctest::LogRecorder logs;
};

TEST_F(DatabaseCheckTest, SwitchesRiseOnlyForExactlyTrue)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub("");
    // The near misses matter because MySQL's usual utf8 collation ignores case and trailing
    // spaces: compared in SQL, "TRUE" and "true " would both equal "true".
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"true", true},   {"TRUE", false},  {"True", false}, {"1", false},
                 {" true", false}, {"true ", false}, {"", false},     {"<none>", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setSwitches(c.value);
        // The list is shared by all cases, so without this the second case would already see two
        // waits.
        apptest::DatabasePauses::pauses().clear();
        torvelstartuphandler handler;
        EXPECT_TRUE(handler.checkKVZConnection());
        EXPECT_EQ(handler.cloningMode, c.on);
        EXPECT_EQ(handler.maintenanceMode, c.on);
        EXPECT_EQ(handler.ipAutoRemap, c.on);
        // One wait comes before even the first attempt.
        EXPECT_EQ(apptest::DatabasePauses::pauses(), std::vector<DWORD>{2000});
    }
    EXPECT_EQ(linesWith(logs, LogManager::Warning, L""), 0u);
}

TEST_F(DatabaseCheckTest, EachSwitchIsReadOnItsOwnAndNeverLowered)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub("");
    // Covers three states at once: a row that is true, one that is missing and one that is false.
    inDatabase().exec("INSERT INTO misc VALUES ('vps_cloning_mode', 'true'), ('ip_auto_remap', 'false')");
    torvelstartuphandler handler;
    ASSERT_TRUE(handler.checkKVZConnection());
    EXPECT_TRUE(handler.cloningMode);
    EXPECT_FALSE(handler.maintenanceMode);
    EXPECT_FALSE(handler.ipAutoRemap);

    // The same handler checks again with cloning now false and remapping true. The first stays up
    // from the earlier check and the second rises late, so a repeated check can only add switches.
    setSwitches("false");
    inDatabase().exec("UPDATE misc SET val = 'true' WHERE param = 'ip_auto_remap'");
    ASSERT_TRUE(handler.checkKVZConnection());
    EXPECT_TRUE(handler.cloningMode);
    EXPECT_FALSE(handler.maintenanceMode);
    EXPECT_TRUE(handler.ipAutoRemap);
}

TEST_F(DatabaseCheckTest, DatabaseNotAnsweringIsRetriedSixtyTimes)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub("");
    setSwitches("true");
    // Host, socket and port are changed together, so that the attempts go over TCP to a port that
    // refuses them.
    testsupport::setVariable("TORVEL_DB_HOST", "127.0.0.1");
    testsupport::setVariable("TORVEL_DB_SOCK", nullptr);
    testsupport::setVariable("TORVEL_DB_PORT", std::to_string(apptest::refusedPort()).c_str());
    torvelstartuphandler handler;
    EXPECT_FALSE(handler.checkKVZConnection());
    // One wait of 2000 before each of the sixty attempts and none after the last.
    EXPECT_EQ(apptest::DatabasePauses::pauses(), std::vector<DWORD>(60, 2000));
    EXPECT_EQ(linesWith(logs, LogManager::Warning, L"Check connection to Torvel database"), 60u);
    // The table does hold true here, so a raised switch would mean it was set without an answer
    // from the database.
    EXPECT_FALSE(handler.cloningMode);
}

// A panel service that answers the passwords and then falls silent costs an attempt one reply
// time-out: what the attempt asks after it fails at once, unsent, and the attempt fails as ever.
TEST_F(DatabaseCheckTest, SilentPanelServiceCostsAnAttemptOneReplyTimeOut)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub("getPassword * * text:x\ngetString * * silent\n");
    // A short time-out keeps the test quick, as all sixty attempts run into it.
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeReplyTimeout", DWORD{50});
    testsupport::setVariable("TORVEL_DB_PASSWD", nullptr);
    torvelstartuphandler handler;
    EXPECT_FALSE(handler.checkKVZConnection());
    EXPECT_EQ(apptest::DatabasePauses::pauses(), std::vector<DWORD>(60, 2000));
    EXPECT_EQ(linesWith(logs, LogManager::Warning, L"Check connection to Torvel database"), 60u);
    // Only the request that timed out arrives, once per attempt. Password requests would be
    // answered by the stub, so their absence shows that they were not sent.
    EXPECT_EQ(requested(stub), std::vector<std::string>(60, "getString TORVEL_DATABASE_PROVIDER_NAME"));
    // Each attempt connects afresh, so the silence met by one does not keep the next from asking.
    EXPECT_EQ(stub.connections(), 60);
}

TEST_F(DatabaseCheckTest, DatabaseThatComesUpLateIsFoundByALaterAttempt)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub("");
    setSwitches("true");
    // Static, so that the hook below can use it without a capture.
    static std::string port;
    port = std::to_string(settings().port);
    testsupport::setVariable("TORVEL_DB_HOST", "127.0.0.1");
    testsupport::setVariable("TORVEL_DB_SOCK", nullptr);
    testsupport::setVariable("TORVEL_DB_PORT", std::to_string(apptest::refusedPort()).c_str());
    // The third wait comes before the third attempt. Two attempts therefore fail with a warning
    // each, and the third finds the real port: three waits, two warnings.
    apptest::DatabasePauses::hook = [](size_t count) {
        if (count == 3)
            testsupport::setVariable("TORVEL_DB_PORT", port.c_str());
    };
    torvelstartuphandler handler;
    EXPECT_TRUE(handler.checkKVZConnection());
    // The hook is static and would otherwise stay in place after this test.
    apptest::DatabasePauses::hook = nullptr;
    EXPECT_EQ(apptest::DatabasePauses::pauses().size(), 3u);
    EXPECT_EQ(linesWith(logs, LogManager::Warning, L"Check connection to Torvel database"), 2u);
    EXPECT_TRUE(handler.cloningMode);
}

// A hostile panel service cannot flood the log: its huge answer, logged on every attempt, is
// clipped each time.
TEST_F(DatabaseCheckTest, AHugeAnswerOfThePanelServiceKeepsTheLogSmall)
{
    if (svctest::ranInFreshProcess())
        return;
    // Logged in full on sixty attempts, this answer alone would make 12,000,000 characters.
    const size_t huge = 200'000;
    svctest::PanelStub stub("getString MySQL_DB_HOST * text:" + std::string(huge, 'h') + "\n");
    // With neither host nor socket in the environment, the handler has to ask the panel service
    // for the host.
    testsupport::setVariable("TORVEL_DB_HOST", nullptr);
    testsupport::setVariable("TORVEL_DB_SOCK", nullptr);
    torvelstartuphandler handler;
    EXPECT_FALSE(handler.checkKVZConnection());
    size_t logged = 0;
    for (const auto& line : logs.lines()) {
        // Bounds every single line, whatever its level, and a failure prints only its first 300
        // characters.
        EXPECT_LT(line.text.size(), 4 * RunTime::kLogValueLimit) << testsupport::narrow(line.text.substr(0, 300));
        logged += line.text.size();
    }
    EXPECT_EQ(linesWith(logs, LogManager::Warning, L"Check connection to Torvel database"), 60u);
    // The sum is bounded too, since many short lines could also swell the log: on average an
    // attempt may log no more than one line's limit.
    EXPECT_LT(logged, 60 * 4 * RunTime::kLogValueLimit);
}

}  // namespace
