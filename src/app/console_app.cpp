#include "app/console_app.h"

#include <windows.h>

#include "core/log_manager.h"
#include "core/operation.h"
#include "core/strings.h"
#include "platform/command_line.h"

vconsoleapp::vconsoleapp()
{
    // A crash is reported by the crash dump and the log, never by a dialog nobody sees.
    SetErrorMode(SetErrorMode(0) | SEM_NOGPFAULTERRORBOX);
    LogManager::instance();
    LogManager::setDefaultOutputs();
}

vconsoleapp::~vconsoleapp() = default;

int vconsoleapp::run(int argc, wchar_t** argv)
{
    // The masked form is the only one that is logged or put into an error.
    const std::wstring commandLine = RunTime::clipForLog(maskCommandLinePasswords(processCommandLine()));
    int result = 1;
    operation::log(
        OPERATION_SITE("vconsoleapp::run", 25), LogManager::Error,
        [&] {
            log(LogManager::Info, L"Start command: '%s'", commandLine);
            result = start(argc, argv);
            log(LogManager::Info, L"End command '%s' with code: %d", commandLine, result);
        },
        L"Unable to execute command: '%s'", commandLine);
    return result;
}

int vconsoleapp::start(int argc, wchar_t** argv)
{
    // Read by the step message only when the body fails, so it names the word stored by then.
    std::wstring maskedCommand;
    return operation::rethrow(
        OPERATION_SITE("vconsoleapp::start", 40),
        [&] {
            if (argc < 2)
                usage();
            command = argv[1];
            maskedCommand = RunTime::clipForLog(maskArgumentPasswords(quoteCommandLineArgument(command)));
            return go(argc - 2, argv + 2);
        },
        L"Unable to execute console command: '%s'", maskedCommand);
}

int vconsoleapp::go(int, wchar_t**)
{
    throw vexception(L"Invalid command " + command, THROW_SITE("vconsoleapp::go", 53));
}

void vconsoleapp::usage() { throw vexception(L"Missing command parameter", THROW_SITE("vconsoleapp::usage", 56)); }
