#include "core/held_file.h"

// One stat of the path. An inode is not reused while a descriptor holds it, so a path that still
// shows the held identity still links to the held file, which therefore is not deleted either.
bool heldFileStillAt(HANDLE, const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& id, ULONGLONG& size)
{
    BY_HANDLE_FILE_INFORMATION current;
    if (!WinapiGetFileInformationByPath(path.c_str(), &current) || !sameFile(current, id))
        return false;
    size = (static_cast<ULONGLONG>(current.nFileSizeHigh) << 32) | current.nFileSizeLow;
    return true;
}
