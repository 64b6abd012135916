#include "app/service_registration.h"

#include <windows.h>

#include <winsvc.h>

#include "core/path.h"
#include "core/unique_resource.h"
#include "platform/command_line.h"

std::vector<ServiceWrapperRun> installRuns(const std::wstring& modulePath, const std::wstring& serviceWrapperPath)
{
    // The program's path reaches the wrapper as one argument followed by -run; the wrapper's own
    // path must arrive with its double quotes, so the quoted form is quoted once more.
    return {
        {L"install", VFileName::quoteSpaces(modulePath) + L" -run"},
        {L"set", L"ImagePath " + quoteCommandLineArgument(VFileName::quoteSpaces(serviceWrapperPath))},
        {L"set", L"DisplayName Torvel Startup Service"},
        {L"set", L"Description Torvel service to manage cloning and cloud startup operations"},
        {L"set", L"Start SERVICE_DELAYED_AUTO_START"},
        {L"set", L"AppExit Default Exit"},
    };
}

ServiceWrapperRun uninstallRun() { return {L"remove", L"confirm"}; }

std::wstring serviceWrapperArguments(const ServiceWrapperRun& run)
{
    return run.verb + L" " + kServiceName + L" " + run.arguments;
}

bool serviceMarkedForDeletion(const wchar_t* name)
{
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(manager ? OpenServiceW(manager.get(), name, SERVICE_CHANGE_CONFIG) : nullptr);
    if (!service)
        return false;
    // A change of nothing is refused only for that reason.
    const DWORD same = SERVICE_NO_CHANGE;
    return !ChangeServiceConfigW(service.get(), same, same, same, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr) &&
           GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}
