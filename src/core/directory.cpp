#include "core/directory.h"

#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "core/win32_error.h"

namespace {

void makeDir(const std::wstring& path, LPSECURITY_ATTRIBUTES attributes)
{
    if (CreateDirectoryW(VFileName::toLongPath(path).c_str(), attributes))
        return;
    const DWORD error = GetLastError();
    // Another process made it between the existence test and the create call: the purpose is met.
    bool isDirectory = false;
    if (error == ERROR_ALREADY_EXISTS && fileExist(path, &isDirectory) && isDirectory)
        return;
    THROW_WIN32(error, formatString(L"CreateDirectory(%s)", path), "makeDir", 44);
}

// GetSystemDirectoryW and GetWindowsDirectoryW: the characters copied, or the size needed when the
// folder does not fit the buffer (then asked again with that size).
template <typename Query>
std::wstring folder(Query query, const wchar_t* failure, const char* function, int line)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0)
            THROW_LAST_ERROR(failure, function, line);
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

}  // namespace

void VDirectory::createDirectory(const std::wstring& path, LPSECURITY_ATTRIBUTES attributes)
{
    if (path.empty())
        throw ArgumentException(L"Unable to create directory with wrong name",
                                THROW_SITE("VDirectory::createDirectory", 100));
    const std::wstring target = VFileName::removeBackslash(path);
    if (!target.empty() && fileExist(target))
        return;
    // Parents are made from the top down. A root's parent is the root itself: the recursion only goes on
    // while the path gets shorter, so a missing root ends in the create call's failure.
    const std::wstring parent = VFileName::removeFileSpec(target);
    if (VFileName::removeBackslash(parent).size() < target.size())
        createDirectory(parent, attributes);
    makeDir(target, attributes);
}

std::wstring VDirectory::current()
{
    for (;;) {
        DWORD needed = GetCurrentDirectoryW(0, nullptr);
        if (needed == 0)
            THROW_LAST_ERROR(L"get current directory", "VDirectory::current", 116);
        std::vector<wchar_t> buffer(needed + 1);
        DWORD length = GetCurrentDirectoryW(needed, buffer.data());
        if (length == 0)
            THROW_LAST_ERROR(L"get current directory", "VDirectory::current", 116);
        // A larger result means the directory changed between the calls and the buffer was not filled.
        if (length < needed)
            return std::wstring(buffer.data(), length);
    }
}

bool VDirectory::exist(const std::wstring& path, bool* notDirectory)
{
    bool isDirectory = false;
    const bool found = !path.empty() && fileExist(path, &isDirectory);
    if (notDirectory)
        *notDirectory = !(found && isDirectory);
    return found;
}

namespace RunTime {

std::wstring systemDir()
{
    return folder([](LPWSTR buffer, UINT size) { return GetSystemDirectoryW(buffer, size); },
                  L"Unable to get system directory", "RunTime::systemDir", 1626);
}

std::wstring windowsDir()
{
    return folder([](LPWSTR buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); },
                  L"Unable to get windows directory", "RunTime::windowsDir", 1635);
}

}  // namespace RunTime
