// Directories: recursive creation, the current directory, the existence test and the system folders.
#pragma once

#include <string>

#include <windows.h>

class VDirectory {
public:
    // Creates the directory and every missing parent, each with the same security attributes.
    // A path that already exists (even as a file) is left as it is.
    static void createDirectory(const std::wstring& path, LPSECURITY_ATTRIBUTES attributes = nullptr);
    static std::wstring current();
    // True when the path is not empty and exists. notDirectory receives true unless the path exists and
    // is a directory.
    static bool exist(const std::wstring& path, bool* notDirectory = nullptr);
    // Renames the directory as RunTime::renameDir does. Defined by the platform layer.
    static void rename(const std::wstring& source, const std::wstring& destination, DWORD flags);
};

namespace RunTime {

std::wstring systemDir();
std::wstring windowsDir();

}  // namespace RunTime
