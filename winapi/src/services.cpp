// The service control manager over the table of installed services under the machine root.
#include "internal.h"

#include <winsvc.h>

#include <dirent.h>
#include <unistd.h>
#include <memory>

namespace winapi {

namespace {

class ServiceManager : public Object {};

class Service : public Object {};

std::string tableDirectory() { return machineRoot() + "/services"; }

// Service names are case-insensitive; slashes are not allowed in them.
bool validName(const std::wstring& name)
{
    return !name.empty() && name.size() <= 256 && name.find_first_of(L"/\\") == std::wstring::npos;
}

bool installed(const std::wstring& name)
{
    std::unique_ptr<DIR, int (*)(DIR*)> table(opendir(tableDirectory().c_str()), closedir);
    if (!table)
        return false;
    while (dirent* entry = readdir(table.get()))
        if (entry->d_name[0] != '.' && iequals(fromUtf8(entry->d_name), name))
            return true;
    return false;
}

bool isLocalMachine(const std::wstring& machine)
{
    if (machine.empty() || machine == L"." || machine == L"\\\\.")
        return true;
    char self[256] = {};
    const std::wstring stripped = machine.rfind(L"\\\\", 0) == 0 ? machine.substr(2) : machine;
    return gethostname(self, sizeof self - 1) == 0 && iequals(stripped, fromUtf8(self));
}

SC_HANDLE asServiceHandle(HANDLE handle) { return reinterpret_cast<SC_HANDLE>(handle); }

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD /*dwDesiredAccess*/)
{
    constexpr DWORD kServerUnavailable = 1722;
    if (lpMachineName && !isLocalMachine(lpMachineName))
        return fail(kServerUnavailable, static_cast<SC_HANDLE>(nullptr));
    if (lpDatabaseName && !iequals(lpDatabaseName, SERVICES_ACTIVE_DATABASEW))
        return fail(ERROR_DATABASE_DOES_NOT_EXIST, static_cast<SC_HANDLE>(nullptr));
    return asServiceHandle(insertHandle(std::make_shared<ServiceManager>(), false));
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD /*dwDesiredAccess*/)
{
    if (!lookup<ServiceManager>(reinterpret_cast<HANDLE>(hSCManager)))
        return static_cast<SC_HANDLE>(nullptr);
    if (!lpServiceName)
        return fail(ERROR_INVALID_ADDRESS, static_cast<SC_HANDLE>(nullptr));
    if (!validName(lpServiceName))
        return fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
    if (!installed(lpServiceName))
        return fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SC_HANDLE>(nullptr));
    return asServiceHandle(insertHandle(std::make_shared<Service>(), false));
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    if (!removeHandle(reinterpret_cast<HANDLE>(hSCObject)))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

}  // extern "C"
