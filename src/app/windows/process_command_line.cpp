#include <windows.h>

#include "app/console_app.h"

std::wstring processCommandLine() { return GetCommandLineW(); }
