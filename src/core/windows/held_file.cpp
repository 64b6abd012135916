#include "core/held_file.h"

#include "core/unique_resource.h"

// A deleted file may keep its name until its last handle (this one) goes, so the pending deletion
// is asked first; a file renamed away or replaced is no longer found at the path.
bool heldFileStillAt(HANDLE held, const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& id, ULONGLONG& size)
{
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(held, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending)
        return false;
    const UniqueHandle probe(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
    BY_HANDLE_FILE_INFORMATION current;
    if (!probe || !GetFileInformationByHandle(probe.get(), &current) || !sameFile(current, id))
        return false;
    size = static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
    return true;
}
