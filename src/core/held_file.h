// Whether a file held open is still the one its path names: a log kept open between lines must
// follow a file deleted, moved away or replaced by another process.
#pragma once

#include <string>

#include <windows.h>

// The same file by volume and index; an identity that could not be read matches nothing.
inline bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return (a.nFileIndexHigh | a.nFileIndexLow) != 0 && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Whether the path still names the held file, whose identity was read when it was opened; when it
// does, size receives the file's size.
bool heldFileStillAt(HANDLE held, const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& id, ULONGLONG& size);
