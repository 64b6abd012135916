#include "support/machine_root.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("torvel-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::wstring TempDir::winPath() const
{
#ifdef _WIN32
    return fs::path(path_).wstring();
#else
    // Z: maps to the Linux root, so any Linux path has a Windows form.
    std::wstring result = L"Z:";
    for (char c : path_)
        result.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return result;
#endif
}

MachineRoot::MachineRoot()
{
#ifndef _WIN32
    if (const char* old = std::getenv("WINAPI_ROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("WINAPI_ROOT", dir_.path().c_str(), 1);
#endif
}

MachineRoot::~MachineRoot()
{
#ifndef _WIN32
    if (hadPrevious_)
        setenv("WINAPI_ROOT", previous_.c_str(), 1);
    else
        unsetenv("WINAPI_ROOT");
#endif
}

std::string selfPath()
{
#ifdef _WIN32
    char buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::string(buffer, n);
#else
    return fs::read_symlink("/proc/self/exe").string();
#endif
}

}  // namespace testsupport
