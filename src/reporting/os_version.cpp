// The operating-system facts of the report: edition, version and architecture.
#include "reporting/system_helper.h"

#include "core/format.h"
#include "core/registry.h"
#include "core/win32_error.h"

namespace ReportUpdate {

namespace {

constexpr const wchar_t* kServerLevelsKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Server\\ServerLevels";

// Windows 10 1607 (build 14393) and earlier are named by major and minor alone.
std::wstring versionText(const OSVERSIONINFOEXA& version)
{
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    const DWORD build = version.dwBuildNumber;
    if (major > 10 || (major == 10 && (minor != 0 || build > 14393)))
        return formatString(L"%d.%d.%d", static_cast<int>(major), static_cast<int>(minor), static_cast<int>(build));
    return formatString(L"%d.%d", static_cast<int>(major), static_cast<int>(minor));
}

// A missing key or value reads as 0; a value of the wrong type or size is thrown by the lookup.
bool serverLevel(const wchar_t* name)
{
    DWORD value = 0;
    registry::lookup(HKEY_LOCAL_MACHINE, kServerLevelsKey, name, value, registry::view64);
    return value != 0;
}

std::wstring editionName(const OSVERSIONINFOEXA& version)
{
    const DWORD major = version.dwMajorVersion;
    // The ServerLevels values exist from Windows 8 and Server 2012 (6.2) on.
    if (major < 6 || (major == 6 && version.dwMinorVersion < 2))
        return L"Windows-unknown";
    const bool nano = serverLevel(L"NanoServer");
    const bool core = serverLevel(L"ServerCore");
    const bool guiManagement = serverLevel(L"Server-Gui-Mgmt");
    const bool guiShell = serverLevel(L"Server-Gui-Shell");
    if (core && !guiManagement)
        return L"Windows-server-core";
    if (core && guiManagement && guiShell)
        return L"Windows-server";
    if (core && guiManagement && !guiShell && major == 6)
        return L"Windows-server-core";
    if (nano && major >= 10)
        return L"Windows-server-nano";
    if (version.wProductType == VER_NT_WORKSTATION)
        return L"Windows-workstation";
    return L"Windows-unknown";
}

std::wstring architectureName(WORD architecture)
{
    switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: return L"i386";
    case PROCESSOR_ARCHITECTURE_IA64: return L"ia64";
    default: return L"x86_64";
    }
}

}  // namespace

OsVersionInfo SystemHelper::getOsVersionInfo()
{
    OsVersionInfo info;
    OSVERSIONINFOEXA version{};
    version.dwOSVersionInfoSize = sizeof version;
    THROW_IF_WIN32_BOOL_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version)), L"GetVersionExA() failed",
                              "ReportUpdate::SystemHelper::getOsVersionInfo", 76);
    info.version = versionText(version);
    info.name = editionName(version);
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    info.arch = architectureName(system.wProcessorArchitecture);
    return info;
}

}  // namespace ReportUpdate
