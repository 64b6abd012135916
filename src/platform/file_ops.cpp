/*
 * Resolves file names to absolute paths and does the Win32 file work on them, from opening,
 * reading and locking to times, temporary names and directory listings. Methods that take a base
 * and a path join them in absolutePath, usually into the "\\?\" form, and displayPath takes that
 * prefix off again for messages. System failures are raised as exceptions, but the existence tests
 * report a missing file as a plain result. Line reading holds a lock on the file and moves the
 * file pointer back to the start of the next line, so successive calls continue where the last one
 * stopped.
 */
#include "platform/file_ops.h"

#include <algorithm>

#include "core/exception.h"
#include "core/format.h"
#include "core/planted_links.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/win32_error.h"

namespace RunTime {

namespace {

// Windows does not normalise a path with this prefix, so ".", ".." and "/" have to be resolved
// here. The index checks below count on its four characters.
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
// Used for both halves of the 64-bit length, so the range reaches past the end of real files.
constexpr DWORD kWholeFile = 0xFFFFFFFF;
constexpr DWORD kLineBlock = 4096;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring trimmed(const std::wstring& text) { return text.substr(0, File::trimmedLength(text)); }

// "\\?\C:" is a bare drive after the prefix: its root needs the backslash.
void rootBareDrive(std::wstring& path)
{
    // Six characters are the prefix, the drive letter and the colon.
    if (path.size() == 6 && path[5] == L':')
        path += L'\\';
}

// Every run of '\' and '/' as one '\'.
std::wstring collapseSeparators(const std::wstring& text)
{
    std::wstring result;
    for (wchar_t c : text) {
        if (isSeparator(c)) {
            // "a//b\\c" becomes "a\b\c".
            if (result.empty() || result.back() != L'\\')
                result += L'\\';
        } else {
            result += c;
        }
    }
    return result;
}

[[noreturn]] void invalidPath(const std::wstring& base, const std::wstring& path, int line)
{
    throw vexception(formatString(L"Invalid input path (%s) + (%s)", File::displayPath(base), File::displayPath(path)),
                     THROW_SITE("RunTime::File::absolutePath", line));
}

// Appends path to result, folding "." and ".." and collapsing separators.
void walk(std::wstring& result, const std::wstring& base, const std::wstring& path)
{
    // Leaves exactly one backslash at the end, also when result is still the bare prefix. Example:
    // "\\?\C:\app" with "..\x\.\y" gives "\\?\C:\x\y".
    result = trimmed(result) + L'\\';
    const size_t n = path.size();
    size_t i = 0;
    while (i < n) {
        const wchar_t c = path[i];
        if (c == L'.' && i + 1 < n && isSeparator(path[i + 1])) {
            i += 2;
        } else if (c == L'.' && i + 1 < n && path[i + 1] == L'.' && (i + 2 == n || isSeparator(path[i + 2]))) {
            // One level up, never above the drive root ("\\?\C:\" ends at index 6).
            if (result.size() <= 1)
                invalidPath(base, path, 1101);
            // Starts before the trailing backslash to find the one that ends the parent. For
            // "\\?\C:\app\" that is index 6; at the drive root the search finds index 3, inside
            // the prefix, and the path is refused.
            const size_t slash = result.find_last_of(L'\\', result.size() - 2);
            if (slash == std::wstring::npos || slash < 5)
                invalidPath(base, path, 1099);
            result.erase(slash + 1);
            i += 2;
            if (i < n)
                ++i;
        } else if (isSeparator(c)) {
            while (i < n && isSeparator(path[i]))
                ++i;
            // A separator at the start of the path adds nothing, since result already ends in one:
            // "\x" under "C:\app" is "C:\app\x", not a path from the drive root.
            if (result.empty() || result.back() != L'\\')
                result += L'\\';
        } else {
            result += c;
            ++i;
        }
    }
    // Trimming takes the backslash off a drive root too, so the next step puts it back.
    result = trimmed(result);
    rootBareDrive(result);
}

bool absent(DWORD error)
{
    // A name that Windows does not accept cannot exist either. Other errors, such as a denied
    // access, are not counted as absence.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

time_t toTime(const FILETIME& time) { return File::convertFileTimeToTime(time); }

DirectoryEntry entryOf(const WIN32_FIND_DATAW& data)
{
    DirectoryEntry entry;
    entry.name = data.cFileName;
    entry.attributes = data.dwFileAttributes;
    entry.isReparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.isNameSurrogate = isNameSurrogate(data);
    entry.creationTime = toTime(data.ftCreationTime);
    entry.lastWriteTime = toTime(data.ftLastWriteTime);
    entry.lastAccessTime = toTime(data.ftLastAccessTime);
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined. A high half of
    // 1 and a low half of 5 give 4294967301.
    entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return entry;
}

// The whole-file lock of the line reader. Waiting is bounded: another process that holds the
// lock for good must not hold the start-up with it.
void lockWhole(HANDLE handle)
{
    const DWORD start = GetTickCount();
    for (;;) {
        OVERLAPPED at{};
        // Failing immediately turns a held lock into ERROR_LOCK_VIOLATION, which lets the loop
        // limit the wait. Other errors are raised without another try.
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kWholeFile, kWholeFile, &at))
            return;
        const DWORD error = GetLastError();
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (error != ERROR_LOCK_VIOLATION || GetTickCount() - start >= File::kLockWaitMilliseconds)
            THROW_WIN32(error, formatString(L"Unable to lock file  (%X%X)", kWholeFile, kWholeFile),
                        "RunTime::File::lock", 2926);
        cancelableSleep(20);
    }
}

void unlockWhole(HANDLE handle)
{
    OVERLAPPED at{};
    // The range must be exactly the one lockWhole locked, or the call fails.
    THROW_IF_WIN32_BOOL_FALSE(UnlockFileEx(handle, 0, kWholeFile, kWholeFile, &at),
                              formatString(L"Unable to unlock file  (%X%X)", kWholeFile, kWholeFile),
                              "RunTime::File::unlock", 2934);
}

// Unlocks on the way out of a failed read; the error of the read wins.
class LockGuard {
public:
    // If the lock cannot be had, the constructor throws and the destructor does not run, so
    // nothing is unlocked that was not locked.
    explicit LockGuard(HANDLE handle) : handle_(handle) { lockWhole(handle_); }
    ~LockGuard()
    {
        if (handle_) {
            OVERLAPPED at{};
            // The result is ignored because a destructor that runs during another exception must
            // not throw.
            UnlockFileEx(handle_, 0, kWholeFile, kWholeFile, &at);
        }
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    void unlock()
    {
        // The handle is cleared first, so that a failing unlock is reported once and the
        // destructor does not repeat it.
        HANDLE handle = std::exchange(handle_, nullptr);
        unlockWhole(handle);
    }

private:
    HANDLE handle_;
};

}  // namespace

// ---- AutoHandle ----

void AutoHandle::duplicate(AutoHandle& target, bool inheritable) const
{
    target.reset();
    // An empty source is no error; it leaves the target empty.
    if (!*this)
        return;
    THROW_IF_WIN32_BOOL_FALSE(DuplicateHandle(GetCurrentProcess(), get(), GetCurrentProcess(), target.put(), 0,
                                              inheritable, DUPLICATE_SAME_ACCESS),
                              L"Unable to duplicate handle", "RunTime::AutoHandle::duplicate", 837);
}

void AutoHandle::duplicateHandle(AutoHandle& target, HANDLE source, bool inheritable)
{
    // Takes a raw handle and, unlike duplicate, treats a null source as an error.
    THROW_IF_WIN32_BOOL_FALSE(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), target.put(), 0,
                                              inheritable, DUPLICATE_SAME_ACCESS),
                              L"Unable to duplicate handle", "RunTime::AutoHandle::duplicateHandle", 829);
}

// ---- paths ----

size_t File::trimmedLength(const std::wstring& text)
{
    if (text.empty())
        return 0;
    size_t length = text.size();
    // Removes trailing "\" and "\." parts: "C:\a\.\" shrinks from 7 characters to the 4 of "C:\a".
    // At least one character stays, so "\" remains "\", but "C:\" becomes "C:", which is why
    // callers restore the root.
    while (length > 1) {
        const wchar_t c = text[length - 1];
        if (c == L'\\')
            --length;
        else if (c == L'.' && length - 1 >= 2 && text[length - 2] == L'\\')
            length -= 2;
        else
            break;
    }
    return std::max<size_t>(length, 1);
}

std::wstring File::withTrailingBackslash(const std::wstring& text)
{
    if (!text.empty() && text.back() == L'\\')
        return text;
    return text + L'\\';
}

std::wstring File::displayPath(const std::wstring& path)
{
    return path.rfind(kLongPrefix, 0) == 0 ? path.substr(4) : path;
}

std::wstring File::absolutePath(const std::wstring& base, const std::wstring& path)
{
    if (base.empty() && (path.size() == 6 || path.size() == 7) &&
        (striequal(path, L"CONOUT$") || striequal(path, L"CONIN$")))
        return trimmed(path);
    if (base.empty() && path.empty())
        THROW_WIN32(ERROR_INVALID_PARAMETER, L"Empty input path", "RunTime::File::absolutePath", 1051);

    // A network path or one that already has the prefix is trimmed but not folded. Resolving a
    // result of this method again therefore gives the same path.
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') {
        std::wstring result = trimmed(path);
        rootBareDrive(result);
        return result;
    }
    std::wstring result;
    // A drive in the path overrides the base. Otherwise the two are joined: "C:/data//in" with
    // "..\out" gives "\\?\C:\data\out".
    if (path.size() >= 2 && path[1] == L':')
        result = kLongPrefix;
    else if (base.empty())
        result = kLongPrefix + currentDirectory();
    else if (base[0] == L'\\')
        result = base;
    else
        result = kLongPrefix + collapseSeparators(base);
    walk(result, base, path);
    return result;
}

std::wstring currentDirectory()
{
    std::vector<wchar_t> buffer(256);
    for (;;) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0)
            THROW_LAST_ERROR(L"Unable to get current directory", "RunTime::currentDirectory", 1651);
        // When the buffer is too small, the call returns the size it needs, which is larger than
        // the buffer; on success it returns the length without the NUL. The loop also copes with a
        // directory that changes between two calls.
        if (n > buffer.size()) {
            buffer.resize(buffer.size() * 2 + 2);
            continue;
        }
        std::wstring text(buffer.data(), n);
        // Callers put the long prefix before this text, and after that prefix "/" is no separator.
        std::replace(text.begin(), text.end(), L'/', L'\\');
        return text;
    }
}

// ---- attributes and times ----

DWORD File::attributesIfExist(const std::wstring& base, const std::wstring& path)
{
    const std::wstring absolute = absolutePath(base, path);
    const DWORD attributes = GetFileAttributesW(absolute.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return attributes;
    const DWORD error = GetLastError();
    if (absent(error))
        return INVALID_FILE_ATTRIBUTES;
    // Raised so that a file that cannot be examined is not taken for a missing one; exists and
    // isDirectory pass this exception on.
    THROW_WIN32(error, formatString(L"Unable to get file (%s) attributes", displayPath(absolute)),
                "RunTime::File::attributesIfExist", 1528);
}

bool File::exists(const std::wstring& base, const std::wstring& path)
{
    return attributesIfExist(base, path) != INVALID_FILE_ATTRIBUTES;
}

bool File::isDirectory(const std::wstring& path)
{
    const DWORD attributes = attributesIfExist(std::wstring(), path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

time_t File::convertFileTimeToTime(const FILETIME& fileTime)
{
    FILETIME local;
    SYSTEMTIME system;
    // The conversion to local time uses the offset in force now, not the one on the file's date.
    // isDstZone gives mktime the same daylight setting, so that the offset cancels out and the
    // result is in UTC seconds.
    if (!FileTimeToLocalFileTime(&fileTime, &local) || !FileTimeToSystemTime(&local, &system))
        THROW_LAST_ERROR(L"Unable to convert file time to system time", "RunTime::File::convertFileTimeToTime", 1498);
    return isDstZone(system.wYear, system.wMonth, system.wDay, system.wDayOfWeek, system.wHour, system.wMinute,
                     system.wSecond);
}

time_t File::isDstZone(WORD year, WORD month, WORD day, WORD dayOfWeek, WORD hour, WORD minute, WORD second)
{
    tm value{};
    // The tm structure counts years from 1900 and months from 0: March 2024 is 124 and 2.
    value.tm_year = year - 1900;
    value.tm_mon = month - 1;
    value.tm_mday = day;
    value.tm_hour = hour;
    value.tm_min = minute;
    value.tm_sec = second;
    value.tm_wday = dayOfWeek;
    TIME_ZONE_INFORMATION zone;
    switch (GetTimeZoneInformation(&zone)) {
    // A zone without daylight saving time leaves the decision to mktime.
    case TIME_ZONE_ID_UNKNOWN: value.tm_isdst = -1; break;
    case TIME_ZONE_ID_STANDARD: value.tm_isdst = 0; break;
    case TIME_ZONE_ID_DAYLIGHT: value.tm_isdst = 1; break;
    case TIME_ZONE_ID_INVALID:
        THROW_LAST_ERROR(L"Unable to get time zone information", "RunTime::File::isDstZone", 843);
    default: throw vexception(L"Unable to get time zone information", THROW_SITE("RunTime::File::isDstZone", 845));
    }
    return mktime(&value);
}

// ---- handles ----

void File::create(AutoHandle& holder, const std::wstring& base, const std::wstring& path, DWORD access, DWORD share,
                  LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags)
{
    const std::wstring absolute = absolutePath(base, path);
    holder.reset(CreateFileW(absolute.c_str(), access, share, security, disposition, flags, nullptr));
    if (!holder)
        THROW_LAST_ERROR(formatString(L"Unable to create file '%s'", displayPath(absolute)), "RunTime::File::create",
                         1264);
}

void File::openForRead(AutoHandle& holder, const std::wstring& path)
{
    // Other processes may keep the file open for writing, which is why readLine takes a lock of
    // its own.
    create(holder, path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

void File::openForWrite(AutoHandle& holder, const std::wstring& path)
{
    // CREATE_ALWAYS empties an existing file; others may read it meanwhile but not write to it.
    create(holder, path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

DWORD File::read(AutoHandle& holder, void* buffer, DWORD count)
{
    DWORD done = 0;
    if (ReadFile(holder.get(), buffer, count, &done, nullptr))
        return done;
    const DWORD error = GetLastError();
    // The writer has closed its end of the pipe. That counts as the end of the data, so callers
    // see 0 as they do at the end of a file.
    if (error == ERROR_BROKEN_PIPE)
        return done;
    THROW_WIN32(error, L"Unable to read file", "RunTime::File::read", 2207);
}

bool File::readLine(AutoHandle& holder, std::string& line)
{
    // The lock spans all the block reads of one line, so that another process cannot write in the
    // middle of it. The file must be seekable, as the bytes read too far are given back.
    LockGuard lock(holder.get());
    bool found = false;
    char block[kLineBlock];
    for (;;) {
        const DWORD n = read(holder, block, kLineBlock);
        if (n == 0)
            break;
        const char* end = std::find(block, block + n, '\n');
        if (end == block + n) {
            // No line feed yet, so the block is added to the line and reading goes on. At the end
            // of the file the text stays in line although the method returns false.
            line.append(block, n);
            continue;
        }
        const DWORD i = static_cast<DWORD>(end - block);
        line.append(block, (i > 0 && block[i - 1] == '\r') ? i - 1 : i);
        LARGE_INTEGER back;
        // Steps back to the byte after the line feed: with 10 bytes read and the feed at index 3,
        // the move is 3 + 1 - 10 = -6, which leaves the pointer 4 bytes into the block.
        back.QuadPart = static_cast<LONGLONG>(i) + 1 - static_cast<LONGLONG>(n);
        LONG high = back.HighPart;
        // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the last error
        // has to confirm the failure.
        if (SetFilePointer(holder.get(), static_cast<LONG>(back.LowPart), &high, FILE_CURRENT) ==
                INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS)
            THROW_LAST_ERROR(L"Unable to change file pointer", "RunTime::File::pointer", 2302);
        found = true;
        break;
    }
    // Unlocked explicitly so that a failure is raised; the destructor would swallow it.
    lock.unlock();
    return found;
}

// ---- searches and names ----

UniqueFind File::findFirstFile(const std::wstring& base, const std::wstring& path, WIN32_FIND_DATAW& data,
                               bool throwIfFails)
{
    const std::wstring absolute = absolutePath(base, path);
    UniqueFind search(FindFirstFileW(absolute.c_str(), &data));
    // Without throwIfFails an empty search stands for whatever went wrong, not just for a missing
    // match.
    if (!search && throwIfFails)
        THROW_LAST_ERROR(formatString(L"Unable to read directory (%s)", displayPath(absolute)),
                         "RunTime::File::findFirstFile", 1010);
    return search;
}

std::wstring File::genTempName(const std::wstring& directory, const std::wstring& subPath, const std::wstring& tag,
                               int attempts)
{
    const std::wstring prefix = withTrailingBackslash(absolutePath(directory, subPath));
    // Zero attempts count as one. The name is checked but nothing is created, so the caller still
    // has to create the file.
    const int n = attempts == 0 ? 1 : attempts;
    for (int i = 0; i < n; ++i) {
        const std::wstring candidate = tag.empty() ? prefix + L"{" + uniqueName(false) + L"}"
                                                   : prefix + L"{" + trimmed(tag) + L"-" + uniqueName(false) + L"}";
        if (!exists(candidate))
            return candidate;
    }
    throw vexception(formatString(L"Unable to create temporary name in (%s)", displayPath(prefix)),
                     THROW_SITE("RunTime::File::genTempName", 1380));
}

// ---- listing ----

DirectoryListing::DirectoryListing(const std::wstring& path) : path(File::absolutePath(std::wstring(), path)) {}

void DirectoryListing::scan(bool pattern)
{
    // A pattern is searched as given; a directory gets "*.*", which also matches names without a
    // dot. Below a drive root the results include "." and "..", which land among the directories.
    const std::wstring search = pattern ? path : File::absolutePath(File::withTrailingBackslash(path), L"*.*");
    WIN32_FIND_DATAW data;
    const UniqueFind handle = File::findFirstFile(std::wstring(), search, data, true);
    do {
        DirectoryEntry entry = entryOf(data);
        (entry.attributes & FILE_ATTRIBUTE_DIRECTORY ? directories : files).push_back(std::move(entry));
    } while (FindNextFileW(handle.get(), &data));
}

void listDirectory(const std::wstring& path, std::list<DirectoryEntry>& list, int mode, bool pattern)
{
    DirectoryListing listing(path);
    // A pattern skips the test because it is not itself a directory. A path that is missing or is
    // a plain file adds nothing.
    if (pattern || File::isDirectory(listing.path)) {
        // A pattern may match nothing, and a directory can vanish after the test above; both count
        // as an empty listing. Other errors reach the caller.
        try {
            listing.scan(pattern);
        } catch (const VFileNotFoundException&) {
        } catch (const VPathNotFoundException&) {
        }
    }
    // Mode 0 adds directories, 1 files, and 2 both with directories first; other values add
    // nothing. Entries already in the list are kept.
    if (mode == 0 || mode == 2)
        list.insert(list.end(), listing.directories.begin(), listing.directories.end());
    if (mode == 1 || mode == 2)
        list.insert(list.end(), listing.files.begin(), listing.files.end());
}

}  // namespace RunTime
