#include <cstdio>

#include "app/startup_handler.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"

namespace {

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

[[noreturn]] void notBuiltYet(const char* function, int line)
{
    throw vexception(L"This command is not available in this build yet", THROW_SITE(function, line));
}

}  // namespace

int torvelstartuphandler::install()
{
    std::wstring failure;
    if (operation::keep(
            OPERATION_SITE(HANDLER_LOG_NAME("install"), 33), failure,
            [&]() -> int { notBuiltYet(HANDLER_LOG_NAME("install"), 34); },
            L"Failed to launch torvelstartuphandler -install."))
        return 0;
    return commandFailed(failure, 30);
}

int torvelstartuphandler::uninstall()
{
    std::wstring failure;
    if (operation::keep(
            OPERATION_SITE(HANDLER_LOG_NAME("uninstall"), 44), failure,
            [&]() -> int { notBuiltYet(HANDLER_LOG_NAME("uninstall"), 45); },
            L"Failed to launch torvelstartuphandler -uninstall."))
        return 0;
    return commandFailed(failure, 40);
}

int torvelstartuphandler::run() { notBuiltYet(HANDLER_LOG_NAME("run"), 51); }
