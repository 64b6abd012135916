// Shared pieces of the file layer: share-mode records, attributes and times of Linux files.
#pragma once

#include "internal.h"
#include "unique_fd.h"

#include <memory>
#include <string>
#include <sys/stat.h>

namespace winapi {

// The share-mode record of one open handle. Windows checks the access and share mode of a new open
// against every open handle of the file, in any process; Linux has no such check, so each handle with
// data access holds OFD byte-range locks on a per-file record under the machine root. The locks
// belong to the handle's open file description, so they go with the handle or with a process that dies.
class ShareRecord {
public:
    ~ShareRecord();
    ShareRecord(const ShareRecord&) = delete;
    ShareRecord& operator=(const ShareRecord&) = delete;

    // Registers an open of the file with the given (generic-mapped) access and share mode. Returns
    // null with *error = ERROR_SUCCESS when the access takes no part in sharing (attributes only),
    // null with the error set when the open conflicts (ERROR_SHARING_VIOLATION) or the record fails.
    static std::unique_ptr<ShareRecord> acquire(const struct stat& file, DWORD access, DWORD share, DWORD* error);

private:
    ShareRecord(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::string path_;
};

// Maps GENERIC_* and MAXIMUM_ALLOWED to the specific file rights.
DWORD mapFileAccess(DWORD access);

// What Windows reports for a path whose last component was not found: the file is missing when its
// directory exists, the path when the directory is missing too (or when the path is a missing drive).
DWORD missingPathError(const std::string& linuxPath);

// Whether the Linux path is a drive's root directory.
bool isDriveRoot(const std::string& linuxPath);

// The path without the slashes that end it, the root "/" kept: the name of the entry itself.
std::string withoutTrailingSlash(std::string path);

// The attributes Windows would show; the read-only attribute is the owner's missing write permission.
DWORD attributesOf(const struct stat& st);
// The reparse tag of the entry itself: IO_REPARSE_TAG_SYMLINK for a symbolic link (a Windows link or
// junction), the tag an entry was marked with (WinapiSetReparseTag), else 0; and the mark's setting
// (false with errno). An entry with a tag carries FILE_ATTRIBUTE_REPARSE_POINT.
DWORD reparseTag(const std::string& linuxPath);
DWORD reparseTag(int fd);
bool setReparseTag(const std::string& linuxPath, DWORD tag);
// FILE_ATTRIBUTE_HIDDEN when the entry carries it, else 0; and setting or clearing it (false with errno).
DWORD hiddenAttribute(const std::string& linuxPath);
bool setHiddenAttribute(const std::string& linuxPath, bool hidden);

// Unix time to FILETIME (100-ns units since 1601) and back.
FILETIME toFileTime(const struct timespec& time);
struct timespec toTimespec(const FILETIME& time);

// Creation time where the file system keeps one, else the last-write time.
FILETIME creationTimeOf(int dirFd, const char* path, int flags, const struct stat& st);

// Linux has no access lists. Services run as root, which stands for both SYSTEM and the
// Administrators group, so a protected list that grants nobody else comes down to owner-only
// permissions (0700 for a directory, 0600 for a file); any other descriptor keeps the usual ones.
bool grantsOnlyAdministrators(const SECURITY_ATTRIBUTES* attributes);

// A handle to a file that another part of the system opened (a descriptor of another process,
// reopened through /proc): it takes no part in sharing and has no data access of its own.
HANDLE insertForeignFile(UniqueFd fd);

}  // namespace winapi
