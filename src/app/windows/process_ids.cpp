#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include "app/process_ids.h"
#include "core/win32_error.h"

// The list grows until the answer leaves room to spare, which is when it holds every process.
std::vector<DWORD> runningProcessIds()
{
    std::vector<DWORD> ids(1024);
    for (;;) {
        DWORD bytes = 0;
        THROW_IF_WIN32_BOOL_FALSE(K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes),
                                  L"EnumProcesses", "runningProcessIds", 13);
        if (bytes < ids.size() * sizeof(DWORD)) {
            ids.resize(bytes / sizeof(DWORD));
            return ids;
        }
        ids.resize(ids.size() * 2);
    }
}
