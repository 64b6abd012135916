// Low-level file operations of the platform layer: absolute long paths, attribute queries that tell
// an absent entry from a failed query, handles with fixed share modes, a locked line reader, file
// times, temporary names and a flat directory listing.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include <windows.h>

#include "core/unique_resource.h"

namespace RunTime {

// The handle owner with its two duplications. 0 and INVALID_HANDLE_VALUE both mean none, but an
// empty holder holds 0: INVALID_HANDLE_VALUE is also the current process's pseudo-handle.
class AutoHandle : public UniqueResource<HANDLE, CloseHandle, 0, -1> {
public:
    using UniqueResource::UniqueResource;

    // A duplicate of the held handle into target (its previous handle closed first); an empty
    // holder leaves target empty.
    void duplicate(AutoHandle& target, bool inheritable) const;
    // The same for a given source handle, without the empty-source test.
    static void duplicateHandle(AutoHandle& target, HANDLE source, bool inheritable);
};

struct DirectoryEntry {
    std::wstring name;
    DWORD attributes = 0;
    bool isNameSurrogate = false;
    bool isReparsePoint = false;
    time_t creationTime = 0;
    time_t lastWriteTime = 0;
    time_t lastAccessTime = 0;
    uint64_t size = 0;
};

class DirectoryListing {
public:
    explicit DirectoryListing(const std::wstring& path);
    // pattern: the path may hold wildcards and is searched as it is.
    void scan(bool pattern);

    std::vector<DirectoryEntry> directories;
    std::vector<DirectoryEntry> files;
    std::wstring path;
};

class File {
public:
    static std::wstring absolutePath(const std::wstring& base, const std::wstring& path);
    static std::wstring withTrailingBackslash(const std::wstring& text);
    static size_t trimmedLength(const std::wstring& text);
    static std::wstring displayPath(const std::wstring& path);

    static DWORD attributesIfExist(const std::wstring& base, const std::wstring& path);
    static bool exists(const std::wstring& base, const std::wstring& path);
    static bool exists(const std::wstring& path) { return exists(std::wstring(), path); }
    static bool isDirectory(const std::wstring& path);

    static time_t convertFileTimeToTime(const FILETIME& fileTime);
    static time_t isDstZone(WORD year, WORD month, WORD day, WORD dayOfWeek, WORD hour, WORD minute, WORD second);

    static void create(AutoHandle& holder, const std::wstring& base, const std::wstring& path, DWORD access,
                       DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags);
    static void create(AutoHandle& holder, const std::wstring& path, DWORD access, DWORD share,
                       LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags)
    {
        create(holder, std::wstring(), path, access, share, security, disposition, flags);
    }
    static void openForRead(AutoHandle& holder, const std::wstring& path);
    static void openForWrite(AutoHandle& holder, const std::wstring& path);
    static DWORD read(AutoHandle& holder, void* buffer, DWORD count);
    // Appends the next line (without CR LF) to line; true when a line feed ended it.
    static bool readLine(AutoHandle& holder, std::string& line);

    static UniqueFind findFirstFile(const std::wstring& base, const std::wstring& path, WIN32_FIND_DATAW& data,
                                    bool throwIfFails);
    static std::wstring genTempName(const std::wstring& directory, const std::wstring& subPath, const std::wstring& tag,
                                    int attempts);

    // How long readLine waits for a lock another handle holds before it gives up.
    static constexpr DWORD kLockWaitMilliseconds = 30000;
};

std::wstring currentDirectory();
// mode 0 directories, 1 files, 2 both; pattern: path may hold wildcards.
void listDirectory(const std::wstring& path, std::list<DirectoryEntry>& list, int mode, bool pattern);

}  // namespace RunTime
