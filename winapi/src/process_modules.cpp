// Process status for any process: the ids of the running processes, and the modules of another
// process read from its memory map. A module of another process is an image file with an
// executable mapping; its HMODULE is the lowest address the file is mapped at, as this process's
// own modules are counted (the main program first).
#include "modules.h"
#include "processes.h"

#include "internal.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace winapi {

namespace {

// The target of a /proc link without the mark of a file deleted since it was opened.
bool readProcLink(const std::string& link, std::string* target)
{
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0)
        return false;
    buffer.resize(static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (buffer.size() > deleted.size() && buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0)
        buffer.resize(buffer.size() - deleted.size());
    *target = buffer;
    return true;
}

// Windows refuses to read another account's process, and names a process gone by then a bad parameter.
DWORD procError(int error) { return error == ENOENT || error == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED; }

struct Mapping {
    uintptr_t lowest = UINTPTR_MAX;
    bool executable = false;
};

// The modules of another process, from /proc/PID/maps; false with the last error set.
bool foreignModules(pid_t pid, std::vector<LoadedModule>* modules)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::string program;
    if (!readProcLink(base + "/exe", &program))
        return fail(procError(errno), false);
    std::ifstream maps(base + "/maps");
    if (!maps)
        return fail(procError(errno), false);
    std::map<std::string, Mapping> files;
    std::string line;
    while (std::getline(maps, line)) {
        // start-end perms offset dev inode path
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (path.empty() || path[0] != '/' || inode == "0")
            continue;
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        Mapping& mapping = files[path];
        const uintptr_t start = std::strtoull(range.c_str(), nullptr, 16);
        mapping.lowest = std::min(mapping.lowest, start);
        mapping.executable = mapping.executable || perms.find('x') != std::string::npos;
    }
    if (files.empty())
        return fail(ERROR_ACCESS_DENIED, false);
    std::vector<LoadedModule> found;
    for (const auto& [path, mapping] : files)
        if (mapping.executable)
            found.push_back({reinterpret_cast<HMODULE>(mapping.lowest), path, path == program});
    std::sort(found.begin(), found.end(), [](const LoadedModule& a, const LoadedModule& b) {
        if (a.mainProgram != b.mainProgram)
            return a.mainProgram;
        return a.base < b.base;
    });
    *modules = std::move(found);
    return true;
}

}  // namespace

bool processModules(HANDLE process, std::vector<LoadedModule>* modules)
{
    if (process == currentProcessPseudoHandle()) {
        *modules = loadedModules();
        return true;
    }
    int pid = 0;
    if (!processIdOfHandle(process, &pid))
        return false;
    if (pid == static_cast<int>(getpid())) {
        *modules = loadedModules();
        return true;
    }
    return foreignModules(static_cast<pid_t>(pid), modules);
}

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI K32EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded)
{
    if (!lpcbNeeded || (cb != 0 && !lpidProcess))
        return fail(ERROR_NOACCESS, FALSE);
    DIR* proc = opendir("/proc");
    if (!proc)
        return failWithErrno();
    std::vector<DWORD> ids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0')
            ids.push_back(static_cast<DWORD>(id));
    }
    closedir(proc);
    std::sort(ids.begin(), ids.end());
    // As on Windows: as many ids as fit, and the number of bytes written (not the bytes needed).
    const size_t fit = std::min<size_t>(cb / sizeof(DWORD), ids.size());
    std::copy(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(fit), lpidProcess);
    *lpcbNeeded = static_cast<DWORD>(fit * sizeof(DWORD));
    return TRUE;
}

DWORD WINAPI K32GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    if (!lpFilename || nSize == 0)
        return fail(ERROR_INVALID_PARAMETER, 0u);
    std::vector<LoadedModule> modules;
    if (!processModules(hProcess, &modules))
        return 0;
    const auto module = std::find_if(modules.begin(), modules.end(), [hModule](const LoadedModule& candidate) {
        return hModule ? candidate.base == hModule : candidate.mainProgram;
    });
    if (module == modules.end())
        return fail(ERROR_INVALID_HANDLE, 0u);
    const std::wstring text = toWindowsPath(module->path);
    // A path that does not fit is cut to the buffer and terminated.
    const size_t copied = std::min<size_t>(text.size(), nSize - 1);
    wmemcpy(lpFilename, text.c_str(), copied);
    lpFilename[copied] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(copied);
}

}  // extern "C"
