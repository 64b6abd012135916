#include <cstdio>

#include <iterator>
#include <vector>

#include "app/service_registration.h"
#include "app/startup_handler.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/win32_error.h"
#include "platform/service.h"
#include "platform/util_runner.h"

constexpr const wchar_t* kMarkedForDeletion = L"The service %s is marked for deletion.";

// A command's failure text goes to standard error, and, since under the service standard error goes
// nowhere, to the log file and the event log as well (not to the console a second time).
int commandFailed(const std::wstring& text, int exitCode)
{
    const std::string bytes = cstr(text, CP_UTF8);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    LogManager::instance().writeToFile(LogManager::Error, text);
    LogManager::instance().writeToEventLog(LogManager::Error, text);
    return exitCode;
}

int torvelstartuphandler::install()
{
    std::wstring failure;
    const bool done = operation::keep(
        OPERATION_SITE(HANDLER_LOG_NAME("install"), 39), failure,
        [&] {
            // An existing registration is left as it is, whatever its settings; one that waits to
            // be removed cannot be registered anew until the programs holding it let it go.
            if (service::exist(kServiceName)) {
                if (serviceMarkedForDeletion(kServiceName))
                    THROW_WIN32(ERROR_SERVICE_MARKED_FOR_DELETE,
                                formatString(kMarkedForDeletion, kServiceName) +
                                    L" Close the programs that hold it open (such as the Services console), "
                                    L"then run -install again.",
                                HANDLER_LOG_NAME("install"), 42);
                return 0;
            }
            const std::vector<ServiceWrapperRun> runs = installRuns(modulePath, serviceWrapperPath);
            runServiceWrapper(runs.front().verb, runs.front().arguments);
            try {
                for (auto run = std::next(runs.begin()); run != runs.end(); ++run)
                    runServiceWrapper(run->verb, run->arguments);
            } catch (...) {
                removePartialRegistration();
                throw;
            }
            return 0;
        },
        L"Failed to launch torvelstartuphandler -install.");
    return done ? 0 : commandFailed(failure, 30);
}

// A service left with only part of its settings would make the next -install answer 0 at once and
// never complete them: it is removed again, and the failure that caused it is what the caller sees.
void torvelstartuphandler::removePartialRegistration()
{
    try {
        const ServiceWrapperRun remove = uninstallRun();
        runServiceWrapper(remove.verb, remove.arguments);
    } catch (const vexception& error) {
        LogManager::instance().write(LogManager::Error, error);
    }
}

int torvelstartuphandler::uninstall()
{
    std::wstring failure;
    const bool done = operation::keep(
        OPERATION_SITE(HANDLER_LOG_NAME("uninstall"), 75), failure,
        [&] {
            if (!service::exist(kServiceName))
                return 0;
            // Removed already, while some program holds it open: the wrapper would only fail.
            if (!serviceMarkedForDeletion(kServiceName)) {
                const ServiceWrapperRun remove = uninstallRun();
                runServiceWrapper(remove.verb, remove.arguments);
            }
            if (service::exist(kServiceName) && serviceMarkedForDeletion(kServiceName))
                LogManager::instance().write(LogManager::Warning,
                                             L"%s Its removal completes when the last program holding it open (such "
                                             L"as the Services console) closes it.",
                                             formatString(kMarkedForDeletion, kServiceName));
            return 0;
        },
        L"Failed to launch torvelstartuphandler -uninstall.");
    return done ? 0 : commandFailed(failure, 40);
}

// The wrapper's output is dropped; a start failure or a non-zero exit code throws.
void torvelstartuphandler::runServiceWrapper(const std::wstring& verb, const std::wstring& arguments)
{
    execExtUtilChecked(serviceWrapperPath, serviceWrapperArguments({verb, arguments}), false);
}
