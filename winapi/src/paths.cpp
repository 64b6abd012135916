#include "internal.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/torvel/winapi";

bool exists(const std::string& path)
{
    struct stat st;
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

std::string currentDirectory()
{
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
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
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

std::string toLinuxPath(const std::wstring& windowsPath)
{
    std::wstring path = windowsPath;
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0)
        path = path.substr(4);
    for (auto& c : path)
        if (c == L'\\')
            c = L'/';

    std::string base;
    std::wstring rest;
    if (path.size() >= 2 && path[1] == L':' && iswalpha(static_cast<wint_t>(path[0]))) {
        wchar_t drive = static_cast<wchar_t>(towlower(static_cast<wint_t>(path[0])));
        if (drive == L'z')
            base = "/";
        else
            base = machineRoot() + "/drive_" + static_cast<char>(drive);
        rest = path.substr(2);
    } else if (!path.empty() && path[0] == L'/') {
        // Rooted without a drive: the drive of the current directory.
        std::wstring cwd = toWindowsPath(currentDirectory());
        return toLinuxPath(cwd.substr(0, 2) + path);
    } else {
        base = currentDirectory();
        rest = path;
    }

    std::string result = base;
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
            size_t slash = result.find_last_of('/');
            result = slash == 0 || slash == std::string::npos ? "/" : result.substr(0, slash);
            continue;
        }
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
        char drive = static_cast<char>(toupper(static_cast<unsigned char>(linuxPath[root.size()])));
        result = std::wstring(1, static_cast<wchar_t>(drive)) + L":" + fromUtf8(linuxPath.substr(root.size() + 1));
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
