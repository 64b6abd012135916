/*
 * Finds out which modules other processes have loaded and terminates the processes that hold a
 * given one. KillProcess takes one list of process ids, reads each process's modules through
 * GetModuleNames, compares them with the name and kills on a match. Failures to kill are gathered
 * along the way and thrown only after the whole list has been worked through.
 */
#include "platform/process_modules.h"

#include <exception>
#include <vector>

#include <psapi.h>

#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

constexpr DWORD kReadModules = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr DWORD kTerminate = PROCESS_TERMINATE | PROCESS_VM_READ;
constexpr DWORD kModuleNameLength = 261;

// The ids of the running processes; the array grows until the answer no longer fills it.
std::vector<DWORD> processIds()
{
    std::vector<DWORD> ids(2);
    DWORD needed = 0;
    for (;;) {
        const DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        if (!K32EnumProcesses(ids.data(), bytes, &needed))
            THROW_LAST_ERROR(L"EnumProcesses", "VProcess::K32EnumProcesses", 38);
        // K32EnumProcesses does not report that the array was too small, so a full array may be a
        // cut one. Two ids fill 8 bytes, so the next round has room for 3, and so on until a place
        // stays free.
        if (needed < bytes)
            break;
        ids.assign(needed / sizeof(DWORD) + 1, 0);
    }
    ids.resize(needed / sizeof(DWORD));
    return ids;
}

std::vector<HMODULE> moduleHandles(HANDLE process)
{
    std::vector<HMODULE> modules(2);
    DWORD needed = 0;
    for (;;) {
        const DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(process, modules.data(), bytes, &needed))
            THROW_LAST_ERROR(L"EnumProcessModules", "VProcess::GetModules", 91);
        // Here needed covers all modules, even those that did not fit. With 40 modules the second
        // round has 41 places and ends the loop, unless more were loaded meanwhile.
        if (needed < bytes)
            break;
        modules.assign(needed / sizeof(HMODULE) + 1, nullptr);
    }
    modules.resize(needed / sizeof(HMODULE));
    return modules;
}

std::wstring moduleNameEx(HANDLE process, HMODULE module)
{
    wchar_t name[kModuleNameLength] = {};
    const DWORD length = K32GetModuleFileNameExW(process, module, name, kModuleNameLength);
    if (length == 0)
        THROW_LAST_ERROR(L"GetModuleFileName", "moduleNameEx", 139);
    return std::wstring(name, length);
}

// Only the module's side is reduced to a file name: without fullPath, a name given with its
// directory matches nothing.
bool matches(const std::list<std::wstring>& modules, const std::wstring& name, bool fullPath)
{
    for (const auto& module : modules)
        if (RunTime::striequal(fullPath ? module : VFileName::fileName(module), name))
            return true;
    return false;
}

// TerminateProcess only starts the termination; nothing here waits until the process is gone and
// its files are released.
void kill(DWORD id)
{
    UniqueHandle process(OpenProcess(kTerminate, FALSE, id));
    if (!process)
        THROW_LAST_ERROR(L"OpenProcess", "VProcess::Kill", 52);
    THROW_IF_WIN32_BOOL_FALSE(TerminateProcess(process.get(), 0xFFFFFFFF), L"TerminateProcess", "VProcess::Kill", 54);
}

}  // namespace

void VProcess::GetModuleNames(DWORD processId, std::list<std::wstring>& modules)
{
    UniqueHandle process(OpenProcess(kReadModules, FALSE, processId));
    if (!process)
        THROW_LAST_ERROR(L"OpenProcess", "VProcess::GetModuleNames", 106);
    for (HMODULE module : moduleHandles(process.get()))
        modules.push_back(moduleNameEx(process.get(), module));
}

void VProcess::KillProcess(const std::wstring& name, bool fullPath)
{
    const DWORD self = GetCurrentProcessId();
    std::exception_ptr firstFailure;
    std::wstring laterFailures;
    for (DWORD id : processIds()) {
        // Whatever its modules, the caller is not among the processes to stop.
        if (id == self)
            continue;
        // A new list per process keeps one process's modules from matching for the next. If
        // reading fails, the names gathered so far are still compared; an empty list matches
        // nothing.
        std::list<std::wstring> modules;
        operation::log(
            OPERATION_STEP_SITE("VProcess::KillProcess", "Get modul names for process", 66, 70), LogManager::Warning,
            [&] { GetModuleNames(id, modules); }, L"Unable to get module names for process: '%d'", id);
        if (!matches(modules, name, fullPath))
            continue;
        // One process that cannot be stopped does not keep the others running.
        try {
            kill(id);
        } catch (const vexception& error) {
            if (!firstFailure)
                firstFailure = std::current_exception();
            else
                laterFailures += L"\n" + error.message;
        }
    }
    if (!firstFailure)
        return;
    try {
        std::rethrow_exception(firstFailure);
    } catch (vexception& error) {
        // Caught by non-const reference so that the text can grow, then rethrown with a bare throw
        // to keep the exception's type. Failures A, B and C arrive as A's error with the three
        // texts on separate lines.
        error.message += laterFailures;
        throw;
    }
}
