#include "process_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace proctest {

std::filesystem::path nativePath(const std::wstring& windowsPath)
{
#ifdef _WIN32
    return std::filesystem::path(windowsPath);
#else
    // The machine root's drive mapping: Z: is the Linux root, C: is drive_c, X: is drive_x.
    std::string rest;
    for (wchar_t c : windowsPath.substr(2))
        rest += c == L'\\' ? '/' : static_cast<char>(c);
    const wchar_t drive = static_cast<wchar_t>(towlower(windowsPath[0]));
    if (drive == L'z')
        return rest;
    const char* root = std::getenv("WINAPI_ROOT");
    return std::string(root ? root : "") + "/drive_" + static_cast<char>(drive) + rest;
#endif
}

void placeHelper(const std::wstring& path)
{
    const std::filesystem::path target = nativePath(path);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(nativePath(helperPath()), target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace proctest
