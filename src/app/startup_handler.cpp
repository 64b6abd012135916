#include "app/startup_handler.h"

#include <cstdio>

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
