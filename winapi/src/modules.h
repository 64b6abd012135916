// The modules (executable and shared objects) mapped into this process, as Win32 sees them:
// a module's HMODULE is the address its image is loaded at.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace winapi {

struct LoadedModule {
    HMODULE base;
    // Linux path of the image file.
    std::string path;
    bool mainProgram;
};

// Every loaded image, the main program first, in load order.
std::vector<LoadedModule> loadedModules();
// The module loaded at base; false (last error ERROR_MOD_NOT_FOUND) when none is.
bool findLoadedModule(HMODULE base, LoadedModule* module);
// The address of a symbol that the module itself defines, or null; never another module's.
void* moduleSymbol(const LoadedModule& module, const char* name);
// The modules of the process behind a handle (this process or another); false with the last error set.
bool processModules(HANDLE process, std::vector<LoadedModule>* modules);

}  // namespace winapi
