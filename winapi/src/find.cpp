// Directory searches: FindFirstFileW, FindNextFileW and FindClose with the system's wildcard rules.
#include "files.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

// The file system's own wildcards, into which the search call turns "?", "." and "*" by their neighbours.
constexpr wchar_t kDosStar = L'<';  // any characters, but never beyond the name's last dot
constexpr wchar_t kDosQm = L'>';    // one character, or none before a dot or at the end
constexpr wchar_t kDosDot = L'"';   // a dot, or nothing at the end of the name

// Each character is judged by its neighbour in the original pattern, not by what was already
// converted. "*.txt" becomes "<.TXT", "a?.*" becomes A, >, a double quote and *, and the last dot
// of "name." becomes optional. Letters are upper-cased here so that matches can compare them
// directly with an upper-cased name.
std::wstring toExpression(const std::wstring& pattern)
{
    if (pattern == L"*.*")
        return L"*";
    std::wstring expression;
    for (size_t i = 0; i < pattern.size(); ++i) {
        wchar_t c = pattern[i];
        wchar_t next = i + 1 < pattern.size() ? pattern[i + 1] : L'\0';
        if (c == L'?')
            expression += kDosQm;
        else if (c == L'.' && (next == L'?' || next == L'*' || next == L'\0'))
            expression += kDosDot;
        else if (c == L'*' && next == L'.')
            expression += kDosStar;
        else
            expression += upcase(c);
    }
    return expression;
}

// name is already upper-cased.
bool matches(const std::wstring& expression, size_t e, const std::wstring& name, size_t n)
{
    while (e < expression.size()) {
        wchar_t c = expression[e];
        if (c == L'*' || c == kDosStar) {
            // A plain star may run to the end of the name, a DOS star only up to the last dot,
            // unless that dot is already behind n. With "<.TXT" and "A.B.TXT" the limit is 3, and
            // the remaining ".TXT" matches from there.
            size_t limit = name.size();
            if (c == kDosStar) {
                size_t lastDot = name.rfind(L'.');
                if (lastDot != std::wstring::npos && lastDot >= n)
                    limit = lastDot;
            }
            // Both ends are included, so a star may take nothing at all. Each try matches the
            // whole rest of the expression, which is why failure of all of them is final.
            for (size_t k = n; k <= limit; ++k)
                if (matches(expression, e + 1, name, k))
                    return true;
            return false;
        }
        if (c == kDosQm) {
            if (n < name.size() && name[n] != L'.') {
                ++e;
                ++n;
            } else {
                while (e < expression.size() && expression[e] == kDosQm)
                    ++e;
            }
            continue;
        }
        // At the end of the name this matches nothing, so the pattern "abc." finds ABC. Any
        // character other than a dot fails.
        if (c == kDosDot) {
            if (n < name.size() && name[n] == L'.')
                ++n;
            else if (n < name.size())
                return false;
            ++e;
            continue;
        }
        if (n >= name.size() || name[n] != c)
            return false;
        ++e;
        ++n;
    }
    // The expression is used up, so the name must be too; a mere prefix is no match.
    return n == name.size();
}

// Holds the listing as it was when the search began, so later changes in the directory do not
// show. The mutex covers the position, since several threads may step through one handle.
class FindObject : public Object {
public:
    explicit FindObject(std::vector<WIN32_FIND_DATAW> entries) : entries_(std::move(entries)) {}

    bool next(WIN32_FIND_DATAW* data)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (position_ >= entries_.size())
            return false;
        *data = entries_[position_++];
        return true;
    }

private:
    std::mutex lock_;
    std::vector<WIN32_FIND_DATAW> entries_;
    size_t position_ = 0;
};

// A false return leaves the entry out of the listing: its name does not fit in cFileName with the
// terminator, or it vanished after readdir returned it.
bool fillEntry(int dirFd, const std::string& name, const std::wstring& wideName, WIN32_FIND_DATAW* data)
{
    if (wideName.size() >= MAX_PATH)
        return false;
    struct stat st;
    int flags = 0;
    // Links are followed first, so size, times and basic attributes are the target's. The flags
    // that worked are kept for creationTimeOf, which must look at the same entry.
    if (fstatat(dirFd, name.c_str(), &st, 0) != 0) {
        flags = AT_SYMLINK_NOFOLLOW;  // a dangling link is still listed
        if (fstatat(dirFd, name.c_str(), &st, flags) != 0)
            return false;
    }
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = attributesOf(st);
    // Links (Windows links and junctions alike) show as reparse points with their tag, so no walk
    // descends through them; a marked entry shows its own tag.
    const std::string entry = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    data->dwReserved0 = reparseTag(entry);
    if (data->dwReserved0)
        data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    data->dwFileAttributes |= hiddenAttribute(entry);
    data->ftCreationTime = creationTimeOf(dirFd, name.c_str(), flags, st);
    data->ftLastAccessTime = toFileTime(st.st_atim);
    data->ftLastWriteTime = toFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
        data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
        data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    }
    // Copies no terminator; the zeroed structure supplies it, and the length check above left room
    // for it.
    std::copy(wideName.begin(), wideName.end(), data->cFileName);
    return true;
}

// Directory listings come in one stable order: the dot entries, then names compared without case.
bool listedBefore(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b)
{
    auto rank = [](const WIN32_FIND_DATAW& d) {
        std::wstring name = d.cFileName;
        return name == L"." ? 0 : name == L".." ? 1 : 2;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb)
        return ra < rb;
    std::wstring ua = upper(a.cFileName), ub = upper(b.cFileName);
    if (ua != ub)
        return ua < ub;
    // Linux allows names that differ only in case, such as a.txt and A.TXT. Comparing them as
    // written keeps their order independent of readdir, since std::sort does not preserve the
    // order of equals.
    return std::wstring(a.cFileName) < std::wstring(b.cFileName);
}

// open reports ENOTDIR both when the path itself is a file and when a component before it is one;
// stat tells them apart. The slashes at the end must go first, because stat on a file's name with
// a slash fails as well.
DWORD openDirectoryError(const std::string& linuxDirectory, int err)
{
    if (err == ENOTDIR) {
        struct stat st;
        std::string path = linuxDirectory;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return ERROR_DIRECTORY;
        return ERROR_PATH_NOT_FOUND;
    }
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToWin32(err);
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

// Reads, filters and sorts the whole directory at once, returns the first entry and keeps the rest
// behind the handle for FindNextFileW.
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    if (!lpFileName || !lpFindFileData)
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::wstring pattern = lpFileName;
    if (pattern.empty())
        return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    size_t separator = pattern.find_last_of(L"\\/");
    // The separator stays with the directory, so "C:\*" searches "C:\" and not "C:", which on
    // Windows means the drive's current directory. "C:\logs\*.txt" splits into "C:\logs\" and
    // "*.txt"; a bare pattern searches the current directory.
    std::wstring directory = separator == std::wstring::npos ? L"." : pattern.substr(0, separator + 1);
    std::wstring namePattern = separator == std::wstring::npos ? pattern : pattern.substr(separator + 1);
    if (namePattern.empty())
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);

    std::string linuxDirectory = toLinuxPath(directory);
    UniqueFd dirFd(open(linuxDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return fail(openDirectoryError(linuxDirectory, errno), INVALID_HANDLE_VALUE);
    // fdopendir takes over the descriptor only on success, so dirFd must own it until the check
    // below has passed.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dirFd.get()), closedir);
    if (!dir) {
        failWithErrno();
        return INVALID_HANDLE_VALUE;
    }
    dirFd.release();  // the directory stream owns it now

    // A drive's root has no "." and ".." entries.
    bool root = isDriveRoot(linuxDirectory);
    std::wstring expression = toExpression(namePattern);
    std::vector<WIN32_FIND_DATAW> entries;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (root && (name == "." || name == ".."))
            continue;
        std::wstring wideName = fromUtf8(name);
        // The name is upper-cased only for the comparison; the entry keeps its own spelling.
        if (!matches(expression, 0, upper(wideName), 0))
            continue;
        WIN32_FIND_DATAW data;
        if (fillEntry(dirfd(dir.get()), name, wideName, &data))
            entries.push_back(data);
    }
    // The entries are complete, so the directory is closed here and an open search holds no
    // descriptor.
    dir.reset();

    if (entries.empty())
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::sort(entries.begin(), entries.end(), listedBefore);
    auto search = std::make_shared<FindObject>(std::move(entries));
    // The list is not empty, so this succeeds, and it moves the position so that FindNextFileW
    // begins with the second entry.
    search->next(lpFindFileData);
    return insertHandle(std::move(search));
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    auto search = lookup<FindObject>(hFindFile);
    if (!search)
        return FALSE;
    if (!lpFindFileData)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Running out of entries has its own error code, by which callers tell the normal end of a
    // search from a failure.
    if (!search->next(lpFindFileData))
        return fail(ERROR_NO_MORE_FILES, FALSE);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    // The lookup as a FindObject comes before the removal, so a handle that fails it stays in the
    // table.
    if (!lookup<FindObject>(hFindFile))
        return FALSE;
    removeHandle(hFindFile);
    return TRUE;
}

}  // extern "C"
