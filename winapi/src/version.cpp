// The Windows version and processor a program is told about.
#include <windows.h>

#include "internal.h"
#include "modules.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <tuple>

namespace {

// Answers version and hardware queries from the registry, the main program's manifest and the
// Linux kernel. GetVersionExA reads the machine's version from the registry, with a fixed fallback
// for each value it can't read, then passes it through toldToThisProgram, which may lower it to
// what the manifest declares. GetNativeSystemInfo takes a separate path through uname and sysconf
// and uses neither registry nor manifest. No result is stored here between calls, so a changed
// registry value shows in the next answer.
constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kProductOptionsKey = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// A missing key, a missing value and a value of another type all end in the fallback, so a caller
// can't tell them from a stored value equal to it.
DWORD registryDword(const wchar_t* key, const wchar_t* name, DWORD fallback)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return fallback;
    return value;
}

std::wstring registryText(const wchar_t* key, const wchar_t* name, const wchar_t* fallback)
{
    // Room for 255 characters and the terminator. Longer text makes RegGetValueW fail, and the
    // caller then gets the fallback, not a cut string. The size passed along is in bytes.
    wchar_t value[256] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return fallback;
    return value;
}

// The manifest's text that the main program carries (torvel_application_manifest in the build),
// or empty when it has none.
std::string applicationManifest()
{
    // Only the first module of the list is considered; if it isn't the main program, the result is
    // the same as for a program without a manifest.
    const std::vector<winapi::LoadedModule> modules = winapi::loadedModules();
    if (modules.empty() || !modules.front().mainProgram)
        return {};
    const void* text = winapi::moduleSymbol(modules.front(), "winapi_application_manifest");
    return text ? static_cast<const char*>(text) : std::string();
}

struct Version {
    DWORD major, minor, build;
};

// Windows tells a program at most the last version its manifest declares it supports: the
// versions from 8.1 on by an entry of their own, the earlier ones as Windows 8 (6.2.9200).
Version toldToThisProgram(const Version& machine)
{
    // Newest first, because the search stops at the first match: a manifest naming both systems
    // gets the Windows 10 ceiling. A major number of ~0 lies above any real version, so that entry
    // lowers nothing.
    static const struct {
        const char* supportedOs;
        Version ceiling;
    } kDeclared[] = {
        {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", {~DWORD(0), 0, 0}},  // Windows 10 and later
        {"{1f676c76-80e1-4239-95bb-83d0f6d0da78}", {6, 3, 9600}},       // Windows 8.1
    };
    const std::string manifest = applicationManifest();
    Version ceiling{6, 2, 9200};
    for (const auto& declared : kDeclared) {
        // A plain, case-sensitive text search: the identifier must stand in the manifest in lower
        // case and with its braces.
        if (manifest.find(declared.supportedOs) != std::string::npos) {
            ceiling = declared.ceiling;
            break;
        }
    }
    const auto numbers = [](const Version& v) { return std::tie(v.major, v.minor, v.build); };
    // Compared as major, then minor, then build. Machine 10.0.17763 without a manifest is told
    // 6.2.9200; with only the 8.1 entry, 6.3.9600. A machine at 6.1.7601 is below either ceiling
    // and keeps its own numbers.
    return numbers(machine) > numbers(ceiling) ? ceiling : machine;
}

// An unreadable or unknown product type counts as a plain server.
BYTE productType()
{
    const std::wstring type = registryText(kProductOptionsKey, L"ProductType", L"ServerNT");
    if (winapi::iequals(type, L"WinNT"))
        return VER_NT_WORKSTATION;
    if (winapi::iequals(type, L"LanmanNT"))
        return VER_NT_DOMAIN_CONTROLLER;
    return VER_NT_SERVER;
}

WORD processorArchitecture()
{
    utsname names{};
    if (uname(&names) != 0)
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    const std::string machine = names.machine;
    if (machine == "x86_64")
        return PROCESSOR_ARCHITECTURE_AMD64;
    // Must come before the "arm" prefix test below, which would also match "arm64" and report it
    // as 32-bit ARM.
    if (machine == "aarch64" || machine == "arm64")
        return PROCESSOR_ARCHITECTURE_ARM64;
    // Matches i386 to i686: the third and fourth characters must be "86", the second may be
    // anything.
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return PROCESSOR_ARCHITECTURE_INTEL;
    if (machine == "ia64")
        return PROCESSOR_ARCHITECTURE_IA64;
    if (machine.compare(0, 3, "arm") == 0)
        return PROCESSOR_ARCHITECTURE_ARM;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

}  // namespace

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (!lpVersionInformation)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    // The caller tells by this field which of the two structures it passed, so it must be set
    // before the call; any other size is refused before anything is written.
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA))
        return winapi::fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    const std::wstring build = registryText(kCurrentVersionKey, L"CurrentBuildNumber", L"17763");
    const Version told = toldToThisProgram({registryDword(kCurrentVersionKey, L"CurrentMajorVersionNumber", 10),
                                            registryDword(kCurrentVersionKey, L"CurrentMinorVersionNumber", 0),
                                            static_cast<DWORD>(std::wcstoul(build.c_str(), nullptr, 10))});
    lpVersionInformation->dwMajorVersion = told.major;
    lpVersionInformation->dwMinorVersion = told.minor;
    lpVersionInformation->dwBuildNumber = told.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    // The extra fields exist only in the longer structure; writing them for the shorter one would
    // run past the caller's memory.
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto* extended = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
        extended->wServicePackMajor = 0;
        extended->wServicePackMinor = 0;
        extended->wSuiteMask = 0;
        extended->wProductType = productType();
        extended->wReserved = 0;
    }
    return TRUE;
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    if (!lpSystemInfo)
        return;
    *lpSystemInfo = {};
    lpSystemInfo->wProcessorArchitecture = processorArchitecture();
    const long pageSize = sysconf(_SC_PAGESIZE);
    lpSystemInfo->dwPageSize = pageSize > 0 ? static_cast<DWORD>(pageSize) : 4096;
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFF);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    lpSystemInfo->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
    // One bit for each processor: 8 give (1 << 8) - 1 = 0xFF. From 64 on the mask is set outright,
    // since shifting a 64-bit value by 64 is undefined.
    lpSystemInfo->dwActiveProcessorMask = lpSystemInfo->dwNumberOfProcessors >= 64
                                              ? ~DWORD_PTR(0)
                                              : (DWORD_PTR(1) << lpSystemInfo->dwNumberOfProcessors) - 1;
    lpSystemInfo->dwAllocationGranularity = 65536;
}

}  // extern "C"
