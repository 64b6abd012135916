// The machine is the directory that WINAPI_ROOT names.
#include "support/machine_root.h"

#include <cstdlib>
#include <cwctype>
#include <filesystem>

namespace testsupport {

std::wstring TempDir::winPath() const
{
    // Z: maps to the Linux root, so any Linux path has a Windows form.
    std::wstring result = L"Z:";
    for (char c : path_)
        result.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return result;
}

MachineRoot::MachineRoot()
{
    if (const char* old = std::getenv("WINAPI_ROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("WINAPI_ROOT", dir_.path().c_str(), 1);
}

MachineRoot::~MachineRoot()
{
    if (hadPrevious_)
        setenv("WINAPI_ROOT", previous_.c_str(), 1);
    else
        unsetenv("WINAPI_ROOT");
}

std::filesystem::path nativePath(const std::wstring& windowsPath)
{
    // Z: is the Linux root, C: is drive_c, X: is drive_x.
    std::string rest;
    for (wchar_t c : windowsPath.substr(2))
        rest += c == L'\\' ? '/' : static_cast<char>(c);
    const wchar_t drive = static_cast<wchar_t>(towlower(windowsPath[0]));
    if (drive == L'z')
        return rest;
    const char* root = std::getenv("WINAPI_ROOT");
    return std::string(root ? root : "") + "/drive_" + static_cast<char>(drive) + rest;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace testsupport
