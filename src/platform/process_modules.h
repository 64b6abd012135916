// Operations on other processes by id: the file paths of the modules a process has loaded, and
// the termination of every process that has loaded a given module.
#pragma once

#include <list>
#include <string>

#include <windows.h>

class VProcess {
public:
    // Appends the path of every module of the process, in the order the system lists them; the
    // names appended before a failure stay in the list.
    static void GetModuleNames(DWORD processId, std::list<std::wstring>& modules);

    // Terminates (exit code 0xFFFFFFFF) every other process with a module whose full path
    // (fullPath) or whose file name equals the name, ignoring case. A process that cannot be
    // inspected is skipped with a Warning. The calling process is never terminated. A failure to
    // terminate a matching process does not stop the others: all such failures are thrown together
    // at the end, as the first one's error with every failure's text.
    static void KillProcess(const std::wstring& name, bool fullPath);
};
