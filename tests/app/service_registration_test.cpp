#include <gtest/gtest.h>

#include <list>

#include "app/service_registration.h"
#include "platform/command_line.h"

namespace {

using Arguments = std::vector<std::wstring>;

// What the wrapper receives: its argument text split as Windows splits a command line.
std::vector<Arguments> receivedByWrapper(const std::wstring& modulePath, const std::wstring& wrapperPath)
{
    std::vector<Arguments> runs;
    for (const auto& run : installRuns(modulePath, wrapperPath)) {
        const std::list<std::wstring> split = splitCommandLine(L"torvelstartup.exe " + serviceWrapperArguments(run));
        runs.emplace_back(std::next(split.begin()), split.end());
    }
    return runs;
}

TEST(ServiceRegistration, WrapperReceivesTheServicesSettingsInOrder)
{
    const struct {
        const wchar_t* directory;
        const wchar_t* quotedWrapper;
    } cases[] = {
        {L"C:\\Torvel\\admin\\bin", L"C:\\Torvel\\admin\\bin\\torvelstartup.exe"},
        // With a blank the program's path stays one argument and the wrapper's keeps its quotes.
        {L"C:\\Program Files\\Torvel", L"\"C:\\Program Files\\Torvel\\torvelstartup.exe\""},
    };
    for (const auto& c : cases) {
        const std::wstring directory = c.directory;
        SCOPED_TRACE(std::string(directory.begin(), directory.end()));
        const std::wstring program = directory + L"\\torvelstartuphandler.exe";
        const std::vector<Arguments> expected = {
            {L"install", L"TorvelStartup", program, L"-run"},
            {L"set", L"TorvelStartup", L"ImagePath", c.quotedWrapper},
            {L"set", L"TorvelStartup", L"DisplayName", L"Torvel", L"Startup", L"Service"},
            {L"set", L"TorvelStartup", L"Description", L"Torvel", L"service", L"to", L"manage", L"cloning", L"and",
             L"cloud", L"startup", L"operations"},
            {L"set", L"TorvelStartup", L"Start", L"SERVICE_DELAYED_AUTO_START"},
            {L"set", L"TorvelStartup", L"AppExit", L"Default", L"Exit"},
        };
        EXPECT_EQ(receivedByWrapper(program, directory + L"\\torvelstartup.exe"), expected);
    }
    EXPECT_EQ(serviceWrapperArguments(installRuns(L"C:\\P F\\h.exe", L"C:\\P F\\w.exe")[1]),
              L"set TorvelStartup ImagePath \"\\\"C:\\P F\\w.exe\\\"\"");
    EXPECT_EQ(serviceWrapperArguments(uninstallRun()), L"remove TorvelStartup confirm");
}

}  // namespace
