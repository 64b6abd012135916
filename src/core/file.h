// Files and directory searches: an open file with the path it was opened with, the existence and
// attribute tests, and a wildcard search of one directory.
#pragma once

#include <string>

#include <windows.h>

#include "core/unique_resource.h"

// True when the path exists; a missing file or directory on the way is no error. When isDirectory
// is given and the path exists, it receives whether the path is a directory.
bool fileExist(const std::wstring& path, bool* isDirectory = nullptr);
// The path's attributes; a missing path throws.
DWORD getFileAttributes(const std::wstring& path);

class VFile {
public:
    VFile() = default;
    VFile(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
          DWORD flagsAndAttributes);
    VFile(const VFile&) = delete;
    VFile& operator=(const VFile&) = delete;

    // Opens the path as given (no long-path form); on failure the file held before stays open.
    void open(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
              DWORD flagsAndAttributes);
    // Moves the file pointer; returns the low 32 bits of the new position (the high ones go to distanceHigh).
    DWORD seek(LONG distanceLow, PLONG distanceHigh, DWORD moveMethod);
    void time(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) const;
    // Writes at the file pointer; with all set, writing fewer bytes than asked is a failure.
    DWORD write(const void* data, DWORD size, bool all);

    HANDLE handle() const { return handle_.get(); }
    const std::wstring& path() const { return path_; }

    static bool exist(const std::wstring& path, bool* isDirectory = nullptr) { return fileExist(path, isDirectory); }
    static void fileTime(const std::wstring& path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
    static FILETIME lastWriteTime(const std::wstring& path);
    // Writes the bytes as the whole file; false (and nothing written) when the file exists and
    // overwrite is not set.
    static bool writeAll(const std::wstring& path, const std::string& content, bool overwrite);
    // MoveFileExW on the long-path forms; a sharing violation names the processes holding the source.
    static void moveEx(const std::wstring& source, const std::wstring& target, DWORD flags);
    // Removes the file as RunTime::removeFile does (force, the recycler, retries and their sleep).
    // Defined by the platform layer, which holds the removal and the ownership take-over it needs.
    static void remove(const std::wstring& path, bool force, bool toRecycler, int retries, int sleepMs);

private:
    UniqueHandle handle_;
    std::wstring path_;
};

// Enumerates the entries of one directory that match a wildcard pattern:
// first(), then next() until it gives false.
class VFileFinder {
public:
    VFileFinder();
    VFileFinder(const VFileFinder&) = delete;
    VFileFinder& operator=(const VFileFinder&) = delete;

    // False when nothing matches or the directory does not exist.
    bool first(const std::wstring& pattern);
    // False at the end, and when no search is open.
    bool next();

    std::wstring name() const { return data_.cFileName; }
    bool isDirectory() const { return (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    // The "." and ".." entries (and the empty name of no entry), which callers skip.
    bool isDots() const;
    FILETIME lastWriteTime() const { return data_.ftLastWriteTime; }

private:
    void close();

    UniqueFind search_;
    WIN32_FIND_DATAW data_;
};
