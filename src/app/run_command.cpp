#include <memory>

#include "app/startup_handler.h"
#include "core/directory.h"
#include "core/environment.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/registry.h"
#include "platform/file_rename.h"
#include "reporting/adapter.h"
#include "reporting/system_helper.h"

std::wstring reportFlagPath()
{
    // A missing key or value leaves the directory empty; its code says nothing more.
    std::wstring directory;
    registry::lookup(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvel\\Installer", L"HOMEDIR", directory, REG_SZ,
                     registry::view64);
    if (directory.empty())
        directory = RunTime::tempPath();
    else
        VDirectory::createDirectory(directory);
    return VFileName::combine(directory, L"torvel-report-cloning.flag");
}

int torvelstartuphandler::run()
{
    std::shared_ptr<ReportUpdate::ISystemHelper> systemHelper;
    std::unique_ptr<ReportUpdate::Adapter> adapter;
    std::wstring flagPath;
    std::unique_ptr<ReportUpdate::Adapter::FlagFileRemover> flagRemover;
    // Without the report the server still has to start: a failure here is only logged.
    operation::log(
        OPERATION_SITE(HANDLER_LOG_NAME("run"), 56), LogManager::Error,
        [&] {
            systemHelper = std::make_shared<ReportUpdate::SystemHelper>();
            adapter = std::make_unique<ReportUpdate::Adapter>(systemHelper);
            flagPath = reportFlagPath();
            // The name goes at the end even when it was not touched: a link or a second name that
            // refused the touch goes as it is, a link as a link and a name as a name.
            flagRemover = std::make_unique<ReportUpdate::Adapter::FlagFileRemover>(flagPath, systemHelper);
            adapter->createStartFlag(flagPath);
        },
        L"Set up reportupdate to report cloning");

    const int result = runHandler();

    // Only a cloned server reports, and whatever the report does, the exit code is the sequence's.
    operation::log(
        OPERATION_SITE(HANDLER_LOG_NAME("run"), 70), LogManager::Error,
        [&] {
            if (cloningMode && adapter && !flagPath.empty())
                adapter->sendReport(L"clone", result, flagPath, L"", L"", L"", L"", L"");
        },
        L"Do reportupdate to report cloning");

    flagPath.clear();
    flagRemover.reset();
    adapter.reset();
    return result;
}
