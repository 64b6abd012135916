#include "platform/file_remove.h"

#include <vector>

#include "core/crash_dump.h"
#include "core/directory.h"
#include "core/exception.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/open_file_holders.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/planted_links.h"
#include "core/security_descriptor.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/win32_error.h"
#include "platform/file_ops.h"
#include "platform/object_security.h"

namespace RunTime {

namespace {

constexpr wchar_t kRecyclerName[] = L"Recycler";
constexpr wchar_t kRecyclerId[] = L"{86066D57-9347-46a7-B4DB-971D9EF36D29}";
constexpr DWORD kClearMask = FILE_ATTRIBUTE_READONLY;
constexpr int kNameAttempts = 100;
// Everyone on the recycler's folders: list, add files and folders, traverse, delete children,
// read attributes, delete, read control, synchronize.
constexpr DWORD kEveryoneOnFolders = 0x1300E7;
// Everyone on the files in it: read attributes, delete, read control, synchronize; never the data.
constexpr DWORD kEveryoneOnFiles = 0x130080;

// Any account may list the recycler, move entries in and delete them; only administrators and the
// system may read what lies there.
SecurityEntryList recyclerEntries()
{
    return SecurityEntryList(VSID::admins(), GENERIC_ALL, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, true) +
           SecurityEntryList(VSID::system(), GENERIC_ALL, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, false) +
           SecurityEntryList(VSID::everyone(), kEveryoneOnFolders, CONTAINER_INHERIT_ACE, true) +
           SecurityEntryList(VSID::everyone(), kEveryoneOnFiles, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, true);
}

// Makes one level of the recycler; another process making it at the same moment is no failure.
void makeRecyclerLevel(const std::wstring& dir)
{
    if (VDirectory::exist(dir))
        return;
    SecurityDescriptor security(recyclerEntries(), false);
    try {
        VDirectory::createDirectory(dir, security.attributes());
    } catch (...) {
        if (!VDirectory::exist(dir))
            throw;
    }
}

// The force step: the caller becomes the owner with delete and attribute rights, and the
// read-only attribute goes. Folders take it as they are: no system gives a folder a second name,
// and a link or junction in a folder's place is set apart before any folder is taken over.
void takeOver(const std::wstring& path)
{
    Access::takeOwnershipAndGrant(VFileName::toLongPath(path).c_str(), SE_FILE_OBJECT, DELETE | FILE_WRITE_ATTRIBUTES);
    setFileAttributes(path, kClearMask);
}

// The backup privilege, enabled for the object's lifetime where the token holds it, then given
// back as it was found. Nothing is enabled where the token cannot be opened or lacks it.
class BackupPrivilege {
public:
    BackupPrivilege()
    {
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &wanted.Privileges[0].Luid))
            return;
        constexpr DWORD kAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
        if (!OpenThreadToken(GetCurrentThread(), kAccess, TRUE, token_.put()) &&
            !OpenProcessToken(GetCurrentProcess(), kAccess, token_.put()))
            return;
        DWORD length = 0;
        if (!AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof previous_, &previous_, &length))
            previous_.PrivilegeCount = 0;
    }
    ~BackupPrivilege()
    {
        if (previous_.PrivilegeCount)
            AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
    }
    BackupPrivilege(const BackupPrivilege&) = delete;
    BackupPrivilege& operator=(const BackupPrivilege&) = delete;

private:
    UniqueHandle token_;
    TOKEN_PRIVILEGES previous_{};  // what the enabling changed: nothing, or the privilege disabled
};

// The count of names a take-over goes by; 0 when it cannot be read. The open for attributes
// passes on Windows through the list right on the parent folder even where the file's own list
// denies everyone; where the parent does not give that right either, the backup privilege (the
// system account holds it) passes the open's read check.
DWORD namesOf(const std::wstring& path)
{
    const DWORD names = entryNameCount(path);
    if (names != 0)
        return names;
    const BackupPrivilege backup;
    return entryNameCount(path);
}

// A file with another name (a hard link). A folder's count is that of its subfolders' ".."
// entries: only a file's says it has another name.
bool hasAnotherName(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(VFileName::toLongPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && namesOf(path) > 1;
}

// The force step for a file. Owner, access list and attributes are the file's, not this name's:
// a link would hand them to its target, and a file with another name is someone else's file too.
// Only a file known to have this one name is taken over, counted here, just before, as the name
// may have been replaced since the removal began; a count that cannot be read may hide another
// name. False when nothing was taken over.
bool takeOverFile(const std::wstring& path)
{
    if (isLink(path))
        return false;
    const DWORD names = namesOf(path);
    if (names == 0)
        log(LogManager::Warning,
            L"'%s' is not taken over: its count of names cannot be read, so it may have another name", path);
    if (names != 1)
        return false;
    takeOver(path);
    return true;
}

// What a forced removal did instead with a file that has another name: each is a Warning that
// names it, as the file stays reachable through its other name.
void logNameRemoved(const std::wstring& path)
{
    log(LogManager::Warning,
        L"'%s' has another name (a hard link): only this name was removed, the file was not taken over", path);
}

void logNameLeft(const std::wstring& path, DWORD error)
{
    log(LogManager::Warning,
        L"'%s' has another name (a hard link): it is left, as a plain removal failed and it is not taken over: error "
        L"%u",
        path, error);
}

void logNameLeftInRecycler(const std::wstring& path, const std::wstring& target, DWORD error)
{
    log(LogManager::Warning,
        L"'%s' has another name (a hard link): it was moved to the recycler as '%s' and is left there, as a plain "
        L"delete failed and it is not taken over: error %u",
        path, target, error);
}

// A delete inside the recycler that fails leaves the entry there; the caller is not told, the log is.
void logLeftInRecycler(const std::wstring& target, DWORD error)
{
    log(LogManager::Warning, L"Unable to delete '%s' in the recycler: error %u; it stays there", target, error);
}

std::wstring holdersOf(const std::wstring& path) { return join(getProccessesByOpenedFile(path), L"\n"); }

// Throws a failed delete of an entry in place: a sharing violation names the holders.
[[noreturn]] void throwDeleteError(const wchar_t* kind, const std::wstring& target, DWORD error, int holdersLine,
                                   int line)
{
    if (error == ERROR_SHARING_VIOLATION) {
        const std::wstring holders = holdersOf(target);
        if (!holders.empty())
            THROW_WIN32(error, formatString(L"Delete %s '%s'. Processes: %s", kind, target, holders), "removeDir",
                        holdersLine);
    }
    THROW_WIN32(error, formatString(L"Delete %s '", kind) + target + L"'", "removeDir", line);
}

// Throws a failed move into the recycler: a sharing violation names the holders.
[[noreturn]] void throwMoveError(const std::wstring& source, const std::wstring& target, DWORD error, int holdersLine,
                                 int line)
{
    if (error == ERROR_SHARING_VIOLATION) {
        const std::wstring holders = holdersOf(source);
        if (!holders.empty())
            THROW_WIN32(error, formatString(L"Move file '%s' to '%s'. Processes: %s", source, target, holders),
                        "removeDir", holdersLine);
    }
    THROW_WIN32(error, L"Move file '" + source + L"' to '" + target + L"'", "removeDir", line);
}

// A link met in a tree (or named as the tree) goes in place, as a link.
void removeLink(const std::wstring& path, bool directory)
{
    const std::wstring target = VFileName::toLongPath(path);
    if (directory ? RemoveDirectoryW(target.c_str()) : DeleteFileW(target.c_str()))
        return;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND)
        throwDeleteError(directory ? L"directory" : L"file", target, error, directory ? 350 : 290,
                         directory ? 353 : 293);
}

struct Entries {
    std::vector<std::wstring> files;
    std::vector<std::wstring> directories;
    std::vector<std::pair<std::wstring, bool>> links;  // path, is a directory link
};

UniqueFind findFirst(const std::wstring& pattern, WIN32_FIND_DATAW& data)
{
    return UniqueFind(FindFirstFileW(VFileName::toLongPath(pattern).c_str(), &data));
}

// A folder that cannot be listed is taken over when forced: a folder has a single name.
Entries listEntries(const std::wstring& directory, bool force)
{
    Entries entries;
    const std::wstring pattern = VFileName::combine(directory, L"*.*");
    WIN32_FIND_DATAW data;
    UniqueFind search = findFirst(pattern, data);
    if (!search && force) {
        const DWORD error = GetLastError();
        if (error != ERROR_NO_DATA && error != ERROR_NO_MORE_FILES)
            takeOver(directory);
        search = findFirst(pattern, data);
    }
    if (!search)
        return entries;
    do {
        const std::wstring name = data.cFileName;
        const bool isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isDirectory && (name == L"." || name == L".."))
            continue;
        const std::wstring full = VFileName::combine(directory, name);
        if (isNameSurrogate(data))
            entries.links.emplace_back(full, isDirectory);
        else
            (isDirectory ? entries.directories : entries.files).push_back(full);
    } while (FindNextFileW(search.get(), &data));
    return entries;
}

std::wstring recyclerName(const std::wstring& recyclerDirectory)
{
    return File::genTempName(recyclerDirectory, L"", L"", kNameAttempts);
}

// A file with another name goes only by a plain move or delete; where those fail it stays, with a
// Warning, and the removal goes on.
void removeTreeFile(const std::wstring& file, bool force, const std::wstring& recyclerDirectory)
{
    const bool recycle = !recyclerDirectory.empty();
    // Counted before the name moves or goes.
    const bool secondName = force && hasAnotherName(file);
    std::wstring target = recycle ? recyclerName(recyclerDirectory) : VFileName::toLongPath(file);
    if (recycle && !MoveFileExW(VFileName::toLongPath(file).c_str(), target.c_str(), 0)) {
        const DWORD error = GetLastError();
        if (secondName)
            return logNameLeft(file, error);
        if (!force || !takeOverFile(file))
            throwMoveError(file, target, error, 270, 273);
        target = recyclerName(recyclerDirectory);
        VFile::moveEx(file, target, 0);
    }
    DWORD error = ERROR_SUCCESS;
    auto remove = [&] {
        if (DeleteFileW(target.c_str()))
            return true;
        error = GetLastError();
        return false;
    };
    if (remove() || (force && !secondName && takeOverFile(target) && remove())) {
        if (secondName)
            logNameRemoved(file);
        return;
    }
    if (secondName && recycle)
        logNameLeftInRecycler(file, target, error);
    else if (secondName)
        logNameLeft(file, error);
    else if (recycle)
        logLeftInRecycler(target, error);
    else
        throwDeleteError(L"file", target, error, 290, 293);
}

// Moves the directory into the recycler under a fresh name; a name taken meanwhile is tried again.
// Forced, a folder that will not move is taken over: a folder has a single name.
std::wstring recycleDirectory(const std::wstring& directory, bool force, const std::wstring& recyclerDirectory)
{
    std::wstring target = recyclerName(recyclerDirectory);
    if (MoveFileExW(VFileName::toLongPath(directory).c_str(), target.c_str(), 0))
        return target;
    const DWORD error = GetLastError();
    if (!force)
        throwMoveError(directory, target, error, 330, 333);
    takeOver(directory);
    for (int attempt = 1;; ++attempt) {
        target = recyclerName(recyclerDirectory);
        try {
            VFile::moveEx(directory, target, 0);
            return target;
        } catch (const VAlreadyExistsException&) {
            if (attempt == kNameAttempts)
                throw;
            cancelableSleep(10);
        }
    }
}

}  // namespace

}  // namespace RunTime

// Dumps pruned at exit go through the forced removal, as every other removal of the system does.
// Programs with the platform layer link this in by name, whether or not they remove files themselves.
extern "C" {
extern const bool torvelForcedDumpRemoval;
}
const bool torvelForcedDumpRemoval =
    (setCrashDumpRemover([](const std::wstring& path) { RunTime::removeFile(path, true, false, 0, 0); }), true);

namespace RunTime {

std::wstring recyclerPath(const std::wstring& path)
{
    return operation::rethrow(
        OPERATION_SITE("recyclerPath", 1055, 1105),
        [&] {
            wchar_t volume[MAX_PATH + 1] = {};
            if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH))
                THROW_LAST_ERROR(formatString(L"GetVolumePathName(%s) failed", path), "recyclerPath", 1059);
            std::wstring dir = VFileName::combine(volume, kRecyclerName);
            makeRecyclerLevel(dir);
            dir = VFileName::combine(dir, kRecyclerId);
            makeRecyclerLevel(dir);
            return dir;
        },
        L"Unable to call recyclerPath(%s)", path);
}

void removeFile(const std::wstring& path, bool force, bool toRecycler, int retries, int sleepMs)
{
    const std::wstring source = VFileName::toLongPath(path);
    const std::wstring target =
        toRecycler ? VFileName::toLongPath(VFileName::combine(recyclerPath(path), uniqueName(false))) : source;
    DWORD error = ERROR_SUCCESS;
    // One attempt: the move into the recycler, or the delete in place.
    auto attempt = [&] {
        if (toRecycler ? MoveFileExW(source.c_str(), target.c_str(), 0) : DeleteFileW(target.c_str()))
            return true;
        error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND;
    };
    // Counted before the first attempt: once the name is gone, its count cannot be read.
    const bool secondName = force && hasAnotherName(path);
    bool done = attempt();
    if (!done && force && !secondName && takeOverFile(path))
        done = attempt();
    while (!done && retries > 0) {
        --retries;
        Sleep(static_cast<DWORD>(sleepMs));
        done = attempt();
    }
    if (!done && secondName)
        return logNameLeft(path, error);
    if (!done && toRecycler)
        THROW_WIN32(error, L"Move file '" + path + L"' to '" + target + L"'", "removeFile", 631);
    if (!done)
        THROW_WIN32(error, L"DeleteFile '" + target + L"'", "removeFile", 654);
    // The name is free once the file is in the recycler; a file that cannot be deleted there stays.
    if (toRecycler && !DeleteFileW(target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        const DWORD left = GetLastError();
        return secondName ? logNameLeftInRecycler(path, target, left) : logLeftInRecycler(target, left);
    }
    if (secondName)
        logNameRemoved(path);
}

void removeDir(const std::wstring& directory, bool force, const std::wstring& recyclerDirectory)
{
    // A link named as the tree goes as a link: what it points at is not this tree.
    if (isLink(directory)) {
        removeLink(directory, true);
        return;
    }
    const Entries entries = listEntries(directory, force);
    for (const auto& file : entries.files)
        removeTreeFile(file, force, recyclerDirectory);
    for (const auto& [link, isDirectory] : entries.links)
        removeLink(link, isDirectory);
    for (const auto& subdirectory : entries.directories)
        removeDir(subdirectory, force, recyclerDirectory);

    // Folders only, here and below: a folder has a single name.
    setFileAttributes(directory, kClearMask);
    const bool recycle = !recyclerDirectory.empty();
    const std::wstring target =
        recycle ? recycleDirectory(directory, force, recyclerDirectory) : VFileName::toLongPath(directory);
    if (RemoveDirectoryW(target.c_str()))
        return;
    if (force) {
        takeOver(target);
        if (RemoveDirectoryW(target.c_str()))
            return;
    }
    const DWORD error = GetLastError();
    if (recycle)
        logLeftInRecycler(target, error);
    else
        throwDeleteError(L"directory", target, error, 350, 353);
}

// A link is removed as a link, never forced, never descended into. A deduplicated or tiered file or
// folder is a reparse point too, but no link: it is removed as what it is.
bool isLink(const std::wstring& path) { return isNameSurrogate(path); }

void setFileAttributes(const std::wstring& path, DWORD clearMask)
{
    const DWORD attributes = getFileAttributes(path);
    if (!SetFileAttributesW(VFileName::toLongPath(path).c_str(), attributes & ~clearMask))
        THROW_LAST_ERROR(formatString(L"SetFileAttributes(%s)", path), "setFileAttributes", 58);
}

}  // namespace RunTime

void VFile::remove(const std::wstring& path, bool force, bool toRecycler, int retries, int sleepMs)
{
    RunTime::removeFile(path, force, toRecycler, retries, sleepMs);
}
