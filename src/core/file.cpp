/*
 * Turns Win32 file, attribute and directory-search calls into C++ operations that throw on
 * failure. An absent path or the end of a search is an ordinary false where the caller can expect
 * it. VFile replaces its handle and path only once a new open has succeeded. VFileFinder holds one
 * current entry: first() drops the old search before starting another, and next() replaces the
 * entry that the accessors read.
 */
#include "core/file.h"

#include "core/format.h"
#include "core/path.h"
#include "core/win32_error.h"

namespace {

// The first code means the last path component is absent, the second that a directory leading to
// it is.
bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

bool fileExist(const std::wstring& path, bool* isDirectory)
{
    DWORD attributes = GetFileAttributesW(VFileName::toLongPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Kept in a local, because building the message below may change the thread's last error.
        const DWORD error = GetLastError();
        if (missing(error))
            return false;
        THROW_WIN32(error, L"retrieves attributes for file or directory " + path, "fileExist", 89);
    }
    // Reached only for an existing path, so the caller's variable stays untouched when the result
    // is false.
    if (isDirectory)
        *isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

DWORD getFileAttributes(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(VFileName::toLongPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        THROW_LAST_ERROR(formatString(L"GetFileAttributes(%s)", path), "getFileAttributes", 51);
    return attributes;
}

// ---- VFile ----

VFile::VFile(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
             DWORD flagsAndAttributes)
{
    open(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

void VFile::open(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                 DWORD flagsAndAttributes)
{
    // The new handle stays in a local until it is known to be good. The old one is still open
    // during this call, so reopening the same file must be compatible with the old handle's share
    // mode.
    HANDLE handle =
        CreateFileW(path.c_str(), desiredAccess, shareMode, nullptr, creationDisposition, flagsAndAttributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        THROW_LAST_ERROR(L"Open file '" + path + L"'", "VFile::open", 104);
    handle_.reset(handle);
    path_ = path;
}

DWORD VFile::seek(LONG distanceLow, PLONG distanceHigh, DWORD moveMethod)
{
    DWORD position = SetFilePointer(handle_.get(), distanceLow, distanceHigh, moveMethod);
    if (position == INVALID_SET_FILE_POINTER) {
        // All ones is also a valid low part of a position beyond 4 GiB: only a set error marks a failure.
        const DWORD error = GetLastError();
        // For example, position 0x1FFFFFFFF returns a low part of 0xFFFFFFFF with a last error of
        // zero, and is a success.
        if (error != ERROR_SUCCESS)
            THROW_WIN32(error, L"Unable seek in file '" + path_ + L"'", "VFile::seek", 180);
    }
    return position;
}

void VFile::time(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) const
{
    THROW_IF_WIN32_BOOL_FALSE(GetFileTime(handle_.get(), creation, lastAccess, lastWrite),
                              L"Get time of file '" + path_ + L"'", "VFile::time", 220);
}

DWORD VFile::write(const void* data, DWORD size, bool all)
{
    DWORD written = 0;
    THROW_IF_WIN32_BOOL_FALSE(WriteFile(handle_.get(), data, size, &written, nullptr),
                              L"Write to file '" + path_ + L"'", "VFile::write", 130);
    // Without all, a short write is left for the caller to notice from the returned count.
    if (all && written < size)
        throw vexception(formatString(L"Unable to write %d bytes into file '", size) + path_ + L"'",
                         THROW_SITE("VFile::write", 132));
    return written;
}

void VFile::fileTime(const std::wstring& path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite)
{
    // Sharing read, write and delete lets the open succeed beside other users of the file;
    // OPEN_EXISTING never creates one.
    VFile file(path, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    file.time(creation, lastAccess, lastWrite);
}

FILETIME VFile::lastWriteTime(const std::wstring& path)
{
    FILETIME lastWrite{};
    // GetFileTime skips the times whose pointers are null.
    fileTime(path, nullptr, nullptr, &lastWrite);
    return lastWrite;
}

bool VFile::writeAll(const std::wstring& path, const std::string& content, bool overwrite)
{
    // A directory of that name counts as existing too.
    if (!overwrite && fileExist(path))
        return false;
    VFile file(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    file.write(content.data(), static_cast<DWORD>(content.size()), true);
    return true;
}

// ---- VFileFinder ----

VFileFinder::VFileFinder() : data_{} {}

void VFileFinder::close()
{
    search_.reset();
    data_ = WIN32_FIND_DATAW{};
}

bool VFileFinder::first(const std::wstring& pattern)
{
    close();
    search_.reset(FindFirstFileW(VFileName::toLongPath(pattern).c_str(), &data_));
    if (search_)
        return true;
    const DWORD error = GetLastError();
    // A failed search may leave anything in the buffer, and name() would return it.
    data_ = WIN32_FIND_DATAW{};
    if (missing(error))
        return false;
    THROW_WIN32(error, L"FindFirstFile(" + pattern + L")", "VFileFinder::first", 418);
}

bool VFileFinder::next()
{
    if (!search_)
        return false;
    if (FindNextFileW(search_.get(), &data_))
        return true;
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES)
        THROW_WIN32(error, L"FindNextFile", "VFileFinder::next", 429);
    // Leaves an empty name, so the accessors no longer show the last match.
    data_ = WIN32_FIND_DATAW{};
    return false;
}

// Looks for the name inside "..", not the reverse: "", "." and ".." are all found, while "a" or
// "..." is not.
bool VFileFinder::isDots() const { return std::wstring(L"..").find(data_.cFileName) != std::wstring::npos; }
