// The service control manager over the table of installed services under the machine root.
#include "internal.h"

#include <winsvc.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace winapi {

namespace {

class ServiceManager : public Object {};

class Service : public Object {
public:
    explicit Service(std::wstring name) : name(std::move(name)) {}
    const std::wstring name;
};

std::string tableDirectory() { return machineRoot() + "/services"; }

// Service names are case-insensitive; slashes are not allowed in them.
bool validName(const std::wstring& name)
{
    return !name.empty() && name.size() <= 256 && name.find_first_of(L"/\\") == std::wstring::npos;
}

// The table's file of the service, or empty when it is not installed.
std::string tableFile(const std::wstring& name)
{
    std::unique_ptr<DIR, int (*)(DIR*)> table(opendir(tableDirectory().c_str()), closedir);
    if (!table)
        return {};
    while (dirent* entry = readdir(table.get()))
        if (entry->d_name[0] != '.' && iequals(fromUtf8(entry->d_name), name))
            return tableDirectory() + "/" + entry->d_name;
    return {};
}

bool installed(const std::wstring& name) { return !tableFile(name).empty(); }

// Deleted while a program still holds it open, as Windows marks the service's key: its file
// holds the line "DeleteFlag=1". It stays installed, and every change is refused.
bool markedForDeletion(const std::wstring& name)
{
    std::ifstream file(tableFile(name));
    std::string line;
    while (std::getline(file, line))
        if (line == "DeleteFlag=1")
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
    return asServiceHandle(insertHandle(std::make_shared<Service>(lpServiceName), false));
}

// The table keeps no settings: only the call that changes nothing is answered, to tell whether
// the service is marked for deletion.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                 LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                                 LPCWSTR lpDisplayName)
{
    auto service = lookup<Service>(reinterpret_cast<HANDLE>(hService));
    if (!service)
        return FALSE;
    const bool changesNothing = dwServiceType == SERVICE_NO_CHANGE && dwStartType == SERVICE_NO_CHANGE &&
                                dwErrorControl == SERVICE_NO_CHANGE && !lpBinaryPathName && !lpLoadOrderGroup &&
                                !lpdwTagId && !lpDependencies && !lpServiceStartName && !lpPassword && !lpDisplayName;
    if (!changesNothing)
        return fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
    if (!installed(service->name))
        return fail(ERROR_SERVICE_DOES_NOT_EXIST, FALSE);
    if (markedForDeletion(service->name))
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    if (!removeHandle(reinterpret_cast<HANDLE>(hSCObject)))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

}  // extern "C"
