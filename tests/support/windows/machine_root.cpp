// The Wine prefix of the build tree is the machine.
#include "support/machine_root.h"

#include <windows.h>

#include <filesystem>

namespace testsupport {

std::wstring TempDir::winPath() const { return std::filesystem::path(path_).wstring(); }

MachineRoot::MachineRoot() = default;

MachineRoot::~MachineRoot() = default;

std::filesystem::path nativePath(const std::wstring& windowsPath) { return windowsPath; }

std::string selfPath()
{
    char buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::string(buffer, n);
}

}  // namespace testsupport
