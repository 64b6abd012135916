#include "app/startup_handler.h"

#include <cstdio>
#include <optional>

#include "core/format.h"
#include "core/log_manager.h"
#include "core/path.h"
#include "core/strings.h"

torvelstartuphandler::torvelstartuphandler()
    : moduleDirectory(VFileName::directory(moduleName(nullptr))),
      serviceWrapperPath(VFileName::combine(moduleDirectory, L"torvelstartup.exe")),
      modulePath(moduleName(nullptr)),
      cloningScriptPath(VFileName::combine(moduleDirectory, L"cloning_script.ps1")),
      restartScriptPath(VFileName::combine(moduleDirectory, L"restart_script.ps1"))
{
}

torvelstartuphandler::~torvelstartuphandler() = default;

int torvelstartuphandler::go(int, wchar_t**)
{
    // Whole words, case-sensitive: "-Run" or "run " are not commands.
    if (command == L"-install")
        return install();
    if (command == L"-uninstall")
        return uninstall();
    if (command == L"-run")
        return run();
    std::fputs("torvelstartuphandler (-install | -uninstall | -run)\n", stdout);
    std::fflush(stdout);
    return 1;
}

int runStartupHandler(int argc, wchar_t** argv)
{
    // Without its own path the program cannot find what lies beside it: it says so and ends with
    // the code of a failure that escaped its command.
    std::optional<torvelstartuphandler> application;
    try {
        application.emplace();
    } catch (const vexception& error) {
        const std::string text = cstr(error.toString(), CP_UTF8);
        std::fwrite(text.data(), 1, text.size(), stderr);
        LogManager::instance().write(LogManager::Error, error);
        return 1;
    }
    return application->run(argc, argv);
}
