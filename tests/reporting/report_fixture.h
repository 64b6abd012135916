// What the report tests share: environment overrides, a panel database of the test's own on the
// private server, and the machine's registry values.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <windows.h>

#include "core/environment.h"
#include "core/registry.h"
#include "db_fixture.h"
#include "panel_stub.h"
#include "support/checks.h"
#include "support/child_process.h"

namespace reporttest {

// The panel service's answer every panel-database connection asks for.
inline const char* const kProviderRule = "getString TORVEL_DATABASE_PROVIDER_NAME * text:MySQL\n";

// Sets or removes environment variables for its lifetime.
class EnvironmentOverride {
public:
    EnvironmentOverride() = default;
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
    ~EnvironmentOverride()
    {
        for (const auto& [name, value] : saved_)
            SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

    void set(const std::wstring& name, const std::optional<std::wstring>& value)
    {
        if (!saved_.count(name)) {
            VEnvironmentVariables current;
            current.load();
            saved_[name] = current.exist(name) ? std::optional<std::wstring>(current[name]) : std::nullopt;
        }
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// The installation's value that the panel database connector looks for first.
inline void setInstallDir()
{
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVEL\\Installer\\TorvelCP", KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"INSTALLDIR", L"C:\\Panel");
}

// A fresh database with the panel's `clients` and `IP_Addresses` tables, reached by the panel
// database connector through the environment's overrides.
class PanelDatabaseTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        auto session = inDatabase();
        session.exec(
            "CREATE TABLE `clients` (`id` INT AUTO_INCREMENT PRIMARY KEY, `type` VARCHAR(32) NOT NULL, "
            "`guid` VARCHAR(64) NULL)");
        session.exec(
            "CREATE TABLE `IP_Addresses` (`id` INT AUTO_INCREMENT PRIMARY KEY, `ip_address` VARCHAR(64) NULL, "
            "`public_ip_address` VARCHAR(64) NULL, `status` VARCHAR(32) NULL)");
        environment.set(L"TORVEL_DB_NAME", wname());
        setInstallDir();
    }

    // Replaces a table's rows with the values given, as SQL tuples: "('admin', 'g-1'), ...".
    void fill(const std::string& table, const std::string& columns, const std::string& rows)
    {
        auto session = inDatabase();
        session.exec("DELETE FROM `" + table + "`");
        if (!rows.empty())
            session.exec("INSERT INTO `" + table + "` (" + columns + ") VALUES " + rows);
    }

    EnvironmentOverride environment;
    svctest::LogRecorder logs;
};

// The lines logged at a level, in order.
inline std::vector<std::wstring> linesAt(const svctest::LogRecorder& recorder, int level)
{
    std::vector<std::wstring> found;
    for (const auto& line : recorder.lines())
        if (line.level == level)
            found.push_back(line.text);
    return found;
}

// --- network namespaces ---

inline bool namespacesAvailable()
{
    return testsupport::runProgram("/usr/bin/unshare", {"--user", "--map-root-user", "--net", "/bin/true"}) == 0;
}

inline std::string currentTestName()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test again inside a new network namespace set up by the shell commands.
// False in that child; in the parent, checks that the child passed and returns true.
inline bool ranInNamespace(const std::string& setup)
{
    if (testsupport::isChildTest(currentTestName()))
        return false;
    if (testsupport::underWine()) {
        // The prefix's one wineserver, shared by every test process, starts that driver process
        // once, outside any namespace a test makes.
        [] {
            GTEST_SKIP() << "Wine lists the adapters that its driver process (winedevice) sees, and the prefix's "
                            "wineserver runs outside the test's network namespace";
        }();
        return true;
    }
    if (!namespacesAvailable()) {
        // A container without user namespaces cannot build the adapters this test needs.
        [] { GTEST_SKIP() << "user and network namespaces are not available on this machine"; }();
        return true;
    }
    const std::string script = "set -e\n" + setup + "\nexec \"$0\" --gtest_filter=" + currentTestName();
    EXPECT_EQ(testsupport::runProgram(
                  "/usr/bin/unshare",
                  {"--user", "--map-root-user", "--net", "/bin/sh", "-c", script, testsupport::selfPath()},
                  {{"TORVEL_TEST_CHILD", currentTestName()}}),
              0);
    return true;
}

}  // namespace reporttest
