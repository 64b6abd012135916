/*
 * Answers whether a service is installed by trying to open it through a short-lived connection to
 * the service control manager; both handles close when the call ends.
 */
#include "platform/service.h"

#include <winsvc.h>

#include <string>

#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

// The service control manager, opened with the least access the question needs.
class servicemanager {
public:
    servicemanager(DWORD access, const wchar_t* machine, const wchar_t* database)
        : handle_(OpenSCManagerW(machine, database, access))
    {
        if (!handle_)
            THROW_LAST_ERROR(L"OpenSCManager", "`anonymous-namespace'::servicemanager::servicemanager", 122);
    }

    SC_HANDLE get() const { return handle_.get(); }

private:
    UniqueServiceHandle handle_;
};

}  // namespace

namespace service {

bool exist(const wchar_t* name, const wchar_t* machine, const wchar_t* database)
{
    servicemanager manager(SC_MANAGER_CONNECT, machine, database);
    UniqueServiceHandle handle(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
    // Saved before another call can overwrite it, as the result hangs on it: ERROR_ACCESS_DENIED,
    // for one, goes on to the throw and is not taken for a missing service.
    const DWORD error = GetLastError();
    if (handle)
        return true;
    if (error == ERROR_SERVICE_DOES_NOT_EXIST)
        return false;
    // A wstring cannot be built from a null pointer, so a null name shows as empty text.
    THROW_WIN32(error, std::wstring(L"OpenService '") + (name ? name : L"") + L"'", "service::exist", 298);
}

}  // namespace service
