// Shared by the process tests: the child-process helper as a Windows path, files written byte for
// byte, and copies of the helper placed where the command-line resolution looks.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "core/unique_resource.h"
#include "support/checks.h"
#include "support/machine_root.h"

namespace proctest {

using testsupport::underWine;

using testsupport::narrow;

// A path of the build host in Windows form: Z: is the Linux root on both builds.
inline std::wstring hostPath(const std::string& path)
{
    std::wstring result = L"Z:";
    for (char c : path)
        result += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return result;
}

inline std::wstring helperPath() { return hostPath(CHILD_HELPER_PATH); }

inline void writeFile(const std::wstring& path, const std::string& bytes)
{
    const UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE) << narrow(path) << " error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

using testsupport::nativePath;

// Copies the helper program to the path (an interpreter or a planted program); its directory is made.
void placeHelper(const std::wstring& path);

}  // namespace proctest
