/*
 * Creates directories and files that only SYSTEM and the Administrators group may open, and reads
 * the local time. Both creators pass the security from a PrivateAttributes object to the system
 * call, but report failure differently: createPrivateDirectory throws, while createPrivateFile
 * returns INVALID_HANDLE_VALUE and leaves the code in the last error.
 */
#include "core/crash_dump_storage.h"

#include <sddl.h>

#include "core/win32_error.h"

namespace {

// Full control for SYSTEM and the Administrators group, nothing inherited from the parent.
constexpr wchar_t kAdministratorsOnly[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Owns the descriptor that the attributes point to, so it must outlive the creating call. A copy
// would free the descriptor twice.
class PrivateAttributes {
public:
    PrivateAttributes()
    {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &descriptor_,
                                                                  nullptr))
            THROW_LAST_ERROR(L"ConvertStringSecurityDescriptorToSecurityDescriptor", "createPrivateDirectory");
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~PrivateAttributes() { LocalFree(descriptor_); }
    PrivateAttributes(const PrivateAttributes&) = delete;
    PrivateAttributes& operator=(const PrivateAttributes&) = delete;
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

bool isDirectory(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates the directory, first its missing parents (with the default security).
void createTree(const std::wstring& path, SECURITY_ATTRIBUTES* attributes)
{
    if (CreateDirectoryW(path.c_str(), attributes))
        return;
    // Saved at once, because isDirectory makes a system call that can overwrite it.
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && isDirectory(path))
        return;
    const size_t slash = path.find_last_of(L"\\/");
    // For C:\a\b\c with only C:\a present, this recurses to C:\a\b, creates it, then retries c
    // with the caller's attributes. A path without a parent part goes straight to the throw.
    if (error == ERROR_PATH_NOT_FOUND && slash != std::wstring::npos && slash > 0) {
        createTree(path.substr(0, slash), nullptr);
        if (CreateDirectoryW(path.c_str(), attributes))
            return;
        error = GetLastError();
    }
    throwWin32Error(L"Create directory '" + path + L"'", error, THROW_SITE("createPrivateDirectory"));
}

}  // namespace

void createPrivateDirectory(const std::wstring& path)
{
    PrivateAttributes attributes;
    createTree(path, attributes.get());
}

HANDLE createPrivateFile(const std::wstring& path)
{
    try {
        PrivateAttributes attributes;
        // CREATE_NEW refuses an existing file, and while the handle is open others may open the
        // file only for reading.
        return CreateFileW(path.c_str(), FILE_ALL_ACCESS, FILE_SHARE_READ, attributes.get(), CREATE_NEW, 0, nullptr);
    } catch (const vosexception& error) {
        SetLastError(error.code);
        return INVALID_HANDLE_VALUE;
    }
}

// Local time can step back, as when daylight saving ends, so later calls may give earlier times.
SYSTEMTIME localTimeNow()
{
    SYSTEMTIME time;
    GetLocalTime(&time);
    return time;
}
