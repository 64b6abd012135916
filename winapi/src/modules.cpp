#include "modules.h"

#include "internal.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace winapi {

namespace {

std::string mainProgramPath()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The first byte of the image in memory: the page of its lowest loadable segment, as the loader maps it.
uintptr_t imageBase(const dl_phdr_info& info)
{
    uintptr_t lowest = UINTPTR_MAX;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i)
        if (info.dlpi_phdr[i].p_type == PT_LOAD && info.dlpi_phdr[i].p_vaddr < lowest)
            lowest = info.dlpi_phdr[i].p_vaddr;
    if (lowest == UINTPTR_MAX)
        return 0;
    const uintptr_t pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
    return info.dlpi_addr + (lowest & ~pageMask);
}

struct Collection {
    std::vector<LoadedModule> modules;
    bool first = true;
};

int collectModule(dl_phdr_info* info, size_t, void* data)
{
    auto* collection = static_cast<Collection*>(data);
    // The main program always comes first.
    const bool mainProgram = collection->first;
    collection->first = false;
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    // The kernel's vDSO has a bare name and no file: no module as Win32 counts them.
    if (!mainProgram && name.find('/') == std::string::npos)
        return 0;
    const uintptr_t base = imageBase(*info);
    if (base != 0)
        collection->modules.push_back(
            {reinterpret_cast<HMODULE>(base), mainProgram ? mainProgramPath() : name, mainProgram});
    return 0;
}

}  // namespace

std::vector<LoadedModule> loadedModules()
{
    Collection collection;
    dl_iterate_phdr(&collectModule, &collection);
    return std::move(collection.modules);
}

bool findLoadedModule(HMODULE base, LoadedModule* module)
{
    for (auto& candidate : loadedModules()) {
        if (candidate.base == base) {
            *module = std::move(candidate);
            return true;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
}

void* moduleSymbol(const LoadedModule& module, const char* name)
{
    void* handle = dlopen(module.mainProgram ? nullptr : module.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    void* symbol = dlsym(handle, name);
    dlclose(handle);
    // The dynamic linker also answers from the module's dependencies (from every global module for the
    // main program); a Win32 module exports only what it defines itself.
    Dl_info info;
    if (!symbol || !dladdr(symbol, &info) || info.dli_fbase != reinterpret_cast<void*>(module.base))
        return nullptr;
    return symbol;
}

}  // namespace winapi

extern "C" {

BOOL WINAPI K32EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded)
{
    if (!lpcbNeeded || (cb != 0 && !lphModule))
        return winapi::fail(ERROR_NOACCESS, FALSE);
    std::vector<winapi::LoadedModule> modules;
    if (!winapi::processModules(hProcess, &modules))
        return FALSE;
    // As on Windows: as many handles as fit, and the size the whole list needs.
    const size_t fit = std::min<size_t>(cb / sizeof(HMODULE), modules.size());
    for (size_t i = 0; i < fit; ++i)
        lphModule[i] = modules[i].base;
    *lpcbNeeded = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (!lpLibFileName)
        return winapi::fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    const std::string path = winapi::toLinuxPath(lpLibFileName);
    if (access(path.c_str(), F_OK) != 0)
        return winapi::fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    // Local binding: a library's symbols stay its own, as a DLL's exports do.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return winapi::fail(ERROR_BAD_EXE_FORMAT, static_cast<HMODULE>(nullptr));
    link_map* map = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !dladdr(map->l_ld, &info)) {
        dlclose(handle);
        return winapi::fail(ERROR_BAD_EXE_FORMAT, static_cast<HMODULE>(nullptr));
    }
    // The dlopen reference stays until FreeLibrary, as the module's load count does on Windows.
    return static_cast<HMODULE>(info.dli_fbase);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    winapi::LoadedModule module;
    if (!hLibModule || !winapi::findLoadedModule(hLibModule, &module))
        return winapi::fail(ERROR_MOD_NOT_FOUND, FALSE);
    if (module.mainProgram)
        return TRUE;
    void* handle = dlopen(module.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return winapi::fail(ERROR_MOD_NOT_FOUND, FALSE);
    // One close for the lookup just made, one for the reference LoadLibraryW took.
    dlclose(handle);
    dlclose(handle);
    return TRUE;
}

}  // extern "C"
