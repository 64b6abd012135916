// The machine is the directory that WINAPI_ROOT names.
#include "support/machine_root.h"

#include <cstdlib>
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

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace testsupport
