#include "reporting/system_helper.h"

#include "core/file.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/planted_links.h"
#include "core/win32_error.h"
#include "platform/file_ops.h"
#include "reporting/ip_address.h"
#include "reporting/report_database.h"
#include "svcclient/srv_client.h"

namespace ReportUpdate {

VDateTime SystemHelper::getSystemTime()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getSystemTime", 16, 17), [] { return VDateTime::utcNow(); },
        L"getSystemTime()");
}

// A UTC file time stays UTC: no conversion to local time.
VDateTime SystemHelper::getFileLastWriteTime(const std::wstring& path)
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getFileLastWriteTime", 24, 25),
        [&] { return VDateTime(VFile::lastWriteTime(path)); }, L"getFileLastWriteTime(%s)", path);
}

utility::datetime SystemHelper::getUtcNow()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getUtcNow", 31, 32), [] { return utility::datetime::utc_now(); },
        L"getUtcNow()");
}

namespace {

// The flag is the handler's own file, touched and removed as the system: a link or junction
// planted under its name would aim that at any file, and a second name (a hard link) makes the file
// someone else's too, so neither is followed.
[[noreturn]] void refuseFlag(const std::wstring& path)
{
    throw vexception(
        formatString(L"The start flag '%s' is a link, a junction or a file with another name: it is not followed",
                     path),
        THROW_SITE("ReportUpdate::SystemHelper::touchFile", 47));
}

}  // namespace

// Opening for attributes only leaves the content alone; backup semantics let a directory be
// touched as well. The link itself is what opens, and its attributes refuse it: the check
// before opening covers a platform that does not honour that flag.
void SystemHelper::touchFile(const std::wstring& path)
{
    operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::touchFile", 40, 55),
        [&] {
            if (refusedForPlantedLink(VFileName::directory(path), path, L"touched"))
                refuseFlag(path);
            RunTime::AutoHandle file;
            RunTime::File::create(file, path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
            BY_HANDLE_FILE_INFORMATION information;
            THROW_IF_WIN32_BOOL_FALSE(GetFileInformationByHandle(file.get(), &information),
                                      formatString(L"GetFileInformationByHandle(%s) failed", path),
                                      "ReportUpdate::SystemHelper::touchFile", 45);
            // What was opened is checked again: the name may have been replaced since.
            if (plantedLinkAt(file.get(), information, path))
                refuseFlag(path);
            SYSTEMTIME now;
            GetSystemTime(&now);
            FILETIME lastWrite;
            THROW_IF_WIN32_BOOL_FALSE(SystemTimeToFileTime(&now, &lastWrite), L"SystemTimeToFileTime() failed",
                                      "ReportUpdate::SystemHelper::touchFile", 49);
            // Creation and last-access times stay as they are.
            THROW_IF_WIN32_BOOL_FALSE(SetFileTime(file.get(), nullptr, nullptr, &lastWrite),
                                      formatString(L"SetFileTime(%s) failed", path),
                                      "ReportUpdate::SystemHelper::touchFile", 53);
        },
        L"touchFile(%s)", path);
}

// Forced, without the recycler, retries or waiting; a missing file counts as removed. The flag's
// folder is the setting's choice, so no folder is guarded; at the name the removal acts on the name:
// a link goes as a link, a file with another name loses only this name.
void SystemHelper::removeFile(const std::wstring& path)
{
    operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::removeFile", 62, 67),
        [&] { VFile::remove(path, true, false, 0, 0); }, L"removeFile(%s)", path);
}

std::wstring SystemHelper::getComponentVersion(const std::wstring& name)
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getComponentVersion", 73, 74),
        [&] { return componentVersion(name); }, L"getComponentVersion(%s)", name);
}

std::vector<std::wstring> SystemHelper::getAdaptersAddresses()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getAdaptersAddresses", 80, 81),
        [] { return IPAddress::getAdaptersAddresses(true); }, L"getAdaptersAddresses()");
}

VEnvironmentVariables SystemHelper::getEnv()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getEnv", 87, 93),
        [] {
            VEnvironmentVariables variables;
            variables.load();
            return variables;
        },
        L"getEnv()");
}

int32_t SystemHelper::getVirtualization()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getVirtualization", 99, 100),
        [] { return TorvelSrvClient::getInstance().getVirtualization(); }, L"getVirtualization()");
}

// Each helper connects on its own; the connection lives as long as the last pointer to it.
std::shared_ptr<IDatabase> SystemHelper::getDatabase()
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::getDatabase", 107, 108),
        [] { return std::shared_ptr<IDatabase>(std::make_shared<Database>()); }, L"getDatabase()");
}

}  // namespace ReportUpdate
