/*
 * Translates paths between Windows and Linux form, with drive letters kept as drive_ directories
 * under a machine root and Z: standing for the Linux root. Going to Linux, a path is reduced to a
 * base directory and a remainder, tried as spelled, and only then resolved part by part against
 * the names on disk. Going to Windows is plain text work and touches no file. Both directions read
 * the machine root anew on each call, and rooted paths without a drive use both, to borrow the
 * drive of the current directory.
 */
#include "internal.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/torvel/winapi";

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as an entry.
    return lstat(path.c_str(), &st) == 0;
}

// Windows names are case-insensitive: an existing entry that differs only in case is the one meant.
std::string matchEntry(const std::string& directory, const std::string& name)
{
    std::string exact = directory == "/" ? "/" + name : directory + "/" + name;
    if (exists(exact))
        return exact;
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return exact;
    std::wstring wanted = fromUtf8(name);
    // With no match the name keeps the caller's spelling, so a path to a file yet to be created
    // still resolves.
    std::string found = exact;
    while (dirent* entry = readdir(dir)) {
        if (iequals(fromUtf8(entry->d_name), wanted)) {
            found = directory == "/" ? std::string("/") + entry->d_name : directory + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The path joined as it is written when it has no "." or ".." parts and names an existing entry.
std::optional<std::string> asSpelled(const std::string& base, const std::wstring& rest)
{
    std::string joined = base;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = rest.find(L'/', pos);
        if (next == std::wstring::npos)
            next = rest.size();
        const std::wstring part = rest.substr(pos, next - pos);
        pos = next + 1;
        // Empty parts come from leading, doubled or trailing slashes: base "/" with "/usr//bin/"
        // joins to "/usr/bin", and the trailing slash is put back after the existence check.
        if (part.empty())
            continue;
        if (part == L"." || part == L"..")
            return std::nullopt;
        if (joined != "/")
            joined += '/';
        joined += toUtf8(part);
    }
    if (!exists(joined))
        return std::nullopt;
    if (!rest.empty() && rest.back() == L'/' && joined != "/")
        joined += "/";
    return joined;
}

// The Linux directory of the drive the path lies on ("/" for paths outside every mapped drive).
std::string driveBaseOf(const std::string& linuxPath)
{
    std::string prefix = machineRoot() + "/drive_";
    // The letter must end the path or be followed by a slash: with root "/r", "/r/drive_c/a" gives
    // "/r/drive_c", but "/r/drive_cd" gives "/".
    if (linuxPath.rfind(prefix, 0) == 0 && linuxPath.size() > prefix.size() &&
        (linuxPath.size() == prefix.size() + 1 || linuxPath[prefix.size() + 1] == '/'))
        return linuxPath.substr(0, prefix.size() + 1);
    return "/";
}

// Creates parents first by recursion, stopping below "/". mkdir on a directory that is already
// there fails and changes nothing, so existing parents need no test.
void makeDirectories(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        makeDirectories(path.substr(0, slash));
    mkdir(path.c_str(), 0777);
}

// Every machine has its system drive with the Windows folders: a fresh machine root gets them on first use.
void ensureSystemDrive(const std::string& base)
{
    struct stat st;
    // Only the drive directory itself is tested; one that exists is left as it is, even without
    // the Windows folders.
    if (stat(base.c_str(), &st) == 0)
        return;
    makeDirectories(base + "/Windows/system32");
}

std::string currentDirectory()
{
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        // ERANGE means the buffer was too small and is worth a retry at twice the size; other
        // errors fall back to "/".
        if (errno != ERANGE)
            return "/";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

}  // namespace

std::string machineRoot()
{
    const char* root = getenv("WINAPI_ROOT");
    std::string result = root && *root ? root : kDefaultRoot;
    // Callers append "/drive_", so trailing slashes go; a lone "/" stays.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

std::string toLinuxPath(const std::wstring& windowsPath)
{
    std::wstring path = windowsPath;
    // The prefixes are matched with backslashes, so this has to run before the separators are
    // turned.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0)
        path = path.substr(4);
    for (auto& c : path)
        if (c == L'\\')
            c = L'/';

    std::string base;
    std::wstring rest;
    bool systemDrive = false;
    if (path.size() >= 2 && path[1] == L':' && iswalpha(static_cast<wint_t>(path[0]))) {
        wchar_t drive = static_cast<wchar_t>(towlower(static_cast<wint_t>(path[0])));
        // Mirrors toWindowsPath, which gives Z: to paths outside the drive directories.
        if (drive == L'z') {
            base = "/";
        } else {
            base = machineRoot() + "/drive_" + static_cast<char>(drive);
            systemDrive = drive == L'c';
        }
        rest = path.substr(2);
    } else if (!path.empty() && path[0] == L'/') {
        // Rooted without a drive: the drive of the current directory.
        std::wstring cwd = toWindowsPath(currentDirectory());
        // With the current directory on C:, "/foo" becomes "C:/foo", and the second call takes the
        // drive branch above.
        return toLinuxPath(cwd.substr(0, 2) + path);
    } else {
        base = currentDirectory();
        rest = path;
    }

    // Most paths name an entry spelled as it is on disk: one lstat settles them.
    if (auto spelled = asSpelled(base, rest))
        return *spelled;
    // Runs before the walk so that on a fresh root "C:\WINDOWS" can already match the new
    // "Windows" folder.
    if (systemDrive)
        ensureSystemDrive(base);

    std::string result = base;
    // ".." stops at the drive's root, as on Windows: a path never leaves its drive.
    const size_t floor = driveBaseOf(base).size();
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = rest.find(L'/', pos);
        if (next == std::wstring::npos)
            next = rest.size();
        std::wstring part = rest.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == L".")
            continue;
        if (part == L"..") {
            // The floor is the length of the drive's directory, not of the base: from
            // "/r/drive_c/a" it is 10, so ".." can climb out of "a" but not above "/r/drive_c".
            if (result.size() > floor) {
                size_t slash = result.find_last_of('/');
                result = slash == 0 || slash == std::string::npos ? "/" : result.substr(0, slash);
            }
            continue;
        }
        // Each part is looked up in the directory found so far, so a corrected parent spelling
        // carries into the next lookup.
        result = matchEntry(result, toUtf8(part));
    }
    if (!rest.empty() && rest.back() == L'/' && result != "/")
        result += "/";
    return result;
}

std::wstring toWindowsPath(const std::string& linuxPath)
{
    std::string root = machineRoot() + "/drive_";
    std::wstring result;
    if (linuxPath.rfind(root, 0) == 0 && linuxPath.size() > root.size() &&
        (linuxPath.size() == root.size() + 1 || linuxPath[root.size() + 1] == '/')) {
        // toupper is undefined for negative char values, hence the unsigned char cast.
        char drive = static_cast<char>(toupper(static_cast<unsigned char>(linuxPath[root.size()])));
        result = std::wstring(1, static_cast<wchar_t>(drive)) + L":" + fromUtf8(linuxPath.substr(root.size() + 1));
        // A bare "C:" would mean the current directory on that drive, so the drive directory
        // itself becomes "C:\".
        if (result.size() == 2)
            result += L"\\";
    } else {
        result = L"Z:" + fromUtf8(linuxPath);
    }
    for (auto& c : result)
        if (c == L'/')
            c = L'\\';
    return result;
}

}  // namespace winapi
