// Placing the test modules built beside the test program into a test's own directory and loading them.
#pragma once

#include <filesystem>
#include <string>

#include <windows.h>

#include "support/machine_root.h"

namespace testmodules {

// Where the build put the test modules: beside the test program.
inline std::filesystem::path builtDirectory() { return std::filesystem::path(testsupport::selfPath()).parent_path(); }

// A file under another name: a hard link where the file system allows one, otherwise a copy.
inline void place(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec)
        std::filesystem::copy_file(from, to);
}

inline std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A copy of a built module under a new name in dir, loaded; null when it cannot be. A copy, not a
// link: the Linux loader takes two names of one file for one module.
inline HMODULE loadCopy(const testsupport::TempDir& dir, const std::string& builtName, const std::string& name)
{
    std::filesystem::copy_file(builtDirectory() / builtName, std::filesystem::path(dir.path()) / name);
    return LoadLibraryW((dir.winPath() + L"\\" + widen(name)).c_str());
}

template <typename Fn>
Fn entryPoint(HMODULE module, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace testmodules
