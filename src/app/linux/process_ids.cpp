/*
 * Lists Linux process ids from one pass over the names in /proc, so a listed process may have
 * ended before the caller uses its id.
 */
#include <dirent.h>

#include <cstdlib>
#include <memory>

#include "app/process_ids.h"
#include "core/win32_error.h"

namespace {

struct DirCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

}  // namespace

// Every process is a numbered directory of /proc.
std::vector<DWORD> runningProcessIds()
{
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        throwWin32Error(L"EnumProcesses", ERROR_ACCESS_DENIED, THROW_SITE("runningProcessIds", 22));
    std::vector<DWORD> ids;
    while (const dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        // The whole name must parse: "42" leaves end at the terminator and is kept, while "self"
        // stops at its first letter and is skipped.
        if (*entry->d_name != '\0' && *end == '\0' && id > 0)
            ids.push_back(static_cast<DWORD>(id));
    }
    return ids;
}
