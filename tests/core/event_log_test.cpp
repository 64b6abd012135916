/*
 * Checks that writing to the event log registers the log and its source in the registry, and that
 * the records come out with the right source, type and strings. Messages go in through LogManager
 * or registration is called directly; results are read back from the registry and from
 * logtest::eventRecords. The log key is machine state shared by the tests, so the fixture removes
 * it before and after each one on Windows builds. The last two tests break registration or
 * reporting on purpose and check that the next message recovers.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/event_log.h"
#include "core/log_manager.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "support/log_fixture.h"

namespace {

// Each source is a subkey of this log key, named after the source.
const std::wstring kLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Torvel";

// Reads through the process's own registry view, as the registration writes.
DWORD dwordAt(const std::wstring& subKey, const wchar_t* name)
{
    // Differs from every value the tests expect, so a read that fails cannot look like a match.
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, subKey.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    EXPECT_EQ(rc, ERROR_SUCCESS) << logtest::narrow(name);
    return value;
}

std::wstring stringAt(const std::wstring& subKey, const wchar_t* name)
{
    wchar_t value[1024] = {};
    // The size is in bytes, not characters, as the registry call requires.
    DWORD size = sizeof value;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, subKey.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size);
    EXPECT_EQ(rc, ERROR_SUCCESS) << logtest::narrow(name);
    return value;
}

void setDwordAt(const std::wstring& subKey, const wchar_t* name, DWORD value)
{
    UniqueKey key;
    // Opens the key if it exists and creates it otherwise, so a test can plant a value before
    // anything is registered. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
}

std::wstring executableName() { return VFileName::fileName(moduleName(nullptr)); }

class EventLogTest : public testing::Test {
protected:
    // Under Wine the prefix outlives the test; on Linux the machine root is the process's own.
    void SetUp() override { removeLogKey(); }
    void TearDown() override { removeLogKey(); }

    // Settings of an existing log are kept by registration, so a MaxSize of 1234 left by one test
    // would break the check for 0x800000 in another. The results are ignored because the key is
    // often absent.
    static void removeLogKey()
    {
#ifdef _WIN32
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLogKey.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kLogKey.c_str());
#endif
    }

    // Supplies the directory that the message file path is built on, and the configuration that a
    // later test damages to make registration fail.
    logtest::PanelRoot root;
};

TEST_F(EventLogTest, FirstReportRegistersTheLogAndTheSource)
{
    RUN_IN_FRESH_PROCESS();
    const std::wstring text = L"boom\n   at step (LogTest::step line 7)";
    EXPECT_TRUE(LogManager::instance().writeToEventLog(LogManager::Error, text));

    // 0x800000 bytes are 8 MiB.
    EXPECT_EQ(dwordAt(kLogKey, L"MaxSize"), 0x800000u);
    EXPECT_EQ(dwordAt(kLogKey, L"Retention"), 0u);
    const std::wstring sourceKey = kLogKey + L"\\" + executableName();
    // A mask of the event types the source may report: error 1, warning 2 and information 4 add up
    // to 7.
    EXPECT_EQ(dwordAt(sourceKey, L"TypesSupported"), 7u);
    EXPECT_EQ(stringAt(sourceKey, L"EventMessageFile"),
              VFileName::combine(root.winPath(), L"admin\\bin64\\eventmsg.dll"));

    const auto records = logtest::eventRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, logtest::narrow(executableName()));
    EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].category, 0);
    EXPECT_EQ(records[0].id, 1u);
    // The message stays one string despite its line break, and the path of the executable follows
    // as the second.
    EXPECT_EQ(records[0].strings, (std::vector<std::wstring>{text, moduleName(nullptr)}));
}

TEST_F(EventLogTest, ExistingLogKeepsItsOwnSettings)
{
    setDwordAt(kLogKey, L"MaxSize", 1234);
    EXPECT_TRUE(registerEventSource(L"EventLogTestSource"));
    // The log's own values are left alone once its key exists, while the missing source below it
    // is still added.
    EXPECT_EQ(dwordAt(kLogKey, L"MaxSize"), 1234u);
    EXPECT_EQ(dwordAt(kLogKey + L"\\EventLogTestSource", L"TypesSupported"), 7u);
}

TEST_F(EventLogTest, LevelsMapToEventTypes)
{
    RUN_IN_FRESH_PROCESS();
    // Indexed by level: 0 is information, 1 warning, 2 success, and 3 to 5 all become errors.
    const int expected[] = {EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_SUCCESS,
                            EVENTLOG_ERROR_TYPE,       EVENTLOG_ERROR_TYPE,   EVENTLOG_ERROR_TYPE};
    for (LogLevel level = 0; level < 6; ++level)
        EXPECT_TRUE(LogManager::instance().writeToEventLog(level, L"level " + std::to_wstring(level)));
    const auto records = logtest::eventRecords();
    // The loop below indexes the records by level, so the count must be right before it runs.
    ASSERT_EQ(records.size(), 6u);
    for (LogLevel level = 0; level < 6; ++level)
        EXPECT_EQ(records[level].type, expected[level]) << "level " << level;
}

TEST_F(EventLogTest, FailedRegistrationAnswersFalseAndTheNextMessageRetries)
{
    RUN_IN_FRESH_PROCESS();
    // A number stored where a path string is expected makes the registration fail.
    root.config.setDword(L"PRODUCT_ROOT_D", 1);
    EXPECT_EQ(LogManager::instance().getEventLog(), nullptr);
    EXPECT_FALSE(LogManager::instance().writeToEventLog(LogManager::Error, L"lost"));
    root.config.setString(L"PRODUCT_ROOT_D", root.winPath());
    EXPECT_TRUE(LogManager::instance().writeToEventLog(LogManager::Error, L"kept"));
    const auto records = logtest::eventRecords();
    // A single record shows that the lost message is dropped and not held back for the retry.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].strings.at(0), L"kept");
}

TEST_F(EventLogTest, FailedReportReleasesTheSourceAndTheNextMessageRegistersAgain)
{
    if (logtest::underWine())
        GTEST_SKIP() << "Wine's event log is a stub whose reports never fail";
    LogManager& manager = LogManager::instance();
    // This first message has to succeed, so that the failure below hits a source that is already
    // registered and open.
    ASSERT_TRUE(manager.writeToEventLog(LogManager::Error, L"first"));
    // A directory in place of the machine's event-log file makes the next report fail.
    const std::filesystem::path records = std::filesystem::path(std::getenv("WINAPI_ROOT")) / "eventlog.log";
    // The file is moved aside because a directory cannot be created under a name still in use.
    std::filesystem::rename(records, records.string() + ".kept");
    std::filesystem::create_directory(records);
    EXPECT_FALSE(manager.writeToEventLog(LogManager::Error, L"lost"));

    const std::wstring sourceKey = kLogKey + L"\\" + executableName();
    // Zero serves as a marker: the value returns to 7 only if the source is registered again, not
    // if the old one is reused.
    setDwordAt(sourceKey, L"TypesSupported", 0);
    // With the directory gone, the log file can be created anew by the next report.
    std::filesystem::remove(records);
    EXPECT_TRUE(manager.writeToEventLog(LogManager::Error, L"again"));
    EXPECT_EQ(dwordAt(sourceKey, L"TypesSupported"), 7u);
    // The first record went away with the renamed file and the lost one was never written, so only
    // the last message remains.
    ASSERT_EQ(logtest::eventRecords().size(), 1u);
    EXPECT_EQ(logtest::eventRecords()[0].strings.at(0), L"again");
}

}  // namespace
