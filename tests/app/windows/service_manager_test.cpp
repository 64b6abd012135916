// -install and -uninstall against the service manager itself: the program is installed under a
// path with a blank, with the wrapper's stand-in that registers there beside it.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../app_fixture.h"
#include "core/unique_resource.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace {

namespace fs = std::filesystem;
using ServiceHandle = UniqueResource<SC_HANDLE, CloseServiceHandle>;

constexpr const wchar_t* kService = L"TorvelStartup";

struct Registration {
    DWORD startType = 0;
    std::wstring displayName;
    std::wstring imagePath;
    bool delayed = false;
    std::wstring description;
};

// The service's settings as the service manager answers them; nothing when it does not exist.
std::optional<Registration> registration()
{
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    EXPECT_TRUE(manager) << GetLastError();
    ServiceHandle service(OpenServiceW(manager.get(), kService, SERVICE_QUERY_CONFIG));
    if (!service) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
        return std::nullopt;
    }
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed))
        << GetLastError();
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    Registration found;
    found.startType = config->dwStartType;
    found.displayName = config->lpDisplayName;
    found.imagePath = config->lpBinaryPathName;
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
        found.delayed = reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())->fDelayedAutostart;
    } else if (GetLastError() == ERROR_INVALID_LEVEL && testsupport::underWine()) {
        // Wine's service manager lacks the level: the flag is read where Windows keeps it.
        DWORD value = 0;
        DWORD size = sizeof value;
        found.delayed = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TorvelStartup",
                                     L"DelayedAutostart", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
                        value == 1;
    }
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
        const wchar_t* text = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription;
        found.description = text ? text : L"";
    }
    return found;
}

void deleteService()
{
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(OpenServiceW(manager.get(), kService, DELETE));
    if (service)
        DeleteService(service.get());
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        deleteService();
        fs::create_directories(directory());
        fs::copy_file(HANDLER_PROGRAM_PATH, handler());
        fs::copy_file(TORVELSTARTUP_SCM_PATH, wrapper());
    }
    void TearDown() override { deleteService(); }

    fs::path directory() const { return fs::path(place.path()) / "Program Files" / "Torvel"; }
    fs::path handler() const { return directory() / "torvelstartuphandler.exe"; }
    fs::path wrapper() const { return directory() / "torvelstartup.exe"; }
    int run(const char* command) { return testsupport::runProgram(handler().string(), {command}); }

    testsupport::TempDir place;
};

TEST_F(ServiceManagerTest, InstallRegistersTheServiceAndUninstallRemovesIt)
{
    ASSERT_EQ(run("-install"), 0);
    auto found = registration();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->displayName, L"Torvel Startup Service");
    EXPECT_EQ(found->startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_TRUE(found->delayed);
    EXPECT_EQ(found->description, L"Torvel service to manage cloning and cloud startup operations");
    // The wrapper's path with a blank arrives in its double quotes: the service manager can start it.
    EXPECT_EQ(found->imagePath, L"\"" + wrapper().wstring() + L"\"");

    // An existing registration is left as it is.
    {
        ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ServiceHandle service(OpenServiceW(manager.get(), kService, SERVICE_CHANGE_CONFIG));
        ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, L"Changed by hand"));
    }
    EXPECT_EQ(run("-install"), 0);
    ASSERT_TRUE(found = registration());
    EXPECT_EQ(found->displayName, L"Changed by hand");

    EXPECT_EQ(run("-uninstall"), 0);
    EXPECT_FALSE(registration());
    // Nothing to remove is no failure.
    EXPECT_EQ(run("-uninstall"), 0);
}

TEST_F(ServiceManagerTest, AWrapperThatCannotRegisterFailsTheInstall)
{
    fs::remove(wrapper());
    EXPECT_EQ(run("-install"), 30);
    EXPECT_FALSE(registration());
}

TEST_F(ServiceManagerTest, AnyOtherCommandWordEndsWithOneAndRegistersNothing)
{
    for (const char* word : {"-Run", "install", "-install=1", "", "-help"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(run(word), 1);
        EXPECT_FALSE(registration());
    }
}

// Whether the condition comes true within 30 seconds, however loaded the machine.
template <typename Condition>
bool within30s(Condition condition)
{
    for (int wait = 0; wait < 3000; ++wait) {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

// A Services console keeps the service open: deleting it then only marks it, and it goes with the
// last handle.
TEST_F(ServiceManagerTest, ServiceHeldOpenIsMarkedForDeletionUntilItIsLetGo)
{
    apptest::PanelRoot panel;
    ASSERT_EQ(run("-install"), 0);
    const fs::path held = fs::path(place.path()) / "held";
    testsupport::RunningProgram holder =
        testsupport::startProgram(wrapper().string(), {"hold", "TorvelStartup", held.string()});
    ASSERT_NE(holder.process, 0);
    ASSERT_TRUE(within30s([&] { return fs::exists(held); }));

    EXPECT_EQ(run("-uninstall"), 0);
    EXPECT_TRUE(registration());
    const std::wstring pending =
        L"The service TorvelStartup is marked for deletion. Its removal completes when the "
        L"last program holding it open";
    EXPECT_NE(panel.logText().find(pending), std::wstring::npos);
    // Nothing to register while it waits, and no second removal to fail.
    EXPECT_EQ(run("-install"), 30);
    EXPECT_NE(panel.logText().find(L"The service TorvelStartup is marked for deletion. Close the programs"),
              std::wstring::npos);
    EXPECT_EQ(run("-uninstall"), 0);

    testsupport::stopProgram(holder);
    EXPECT_TRUE(within30s([] { return !registration(); }));
    EXPECT_EQ(run("-install"), 0);
    EXPECT_TRUE(registration());
}

}  // namespace
