// The hidden attribute and the reparse tag of a reparse point that is no link, which Linux has no
// mode bit for: each kept in an extended attribute of the entry itself (never of a link's target).
#include "files.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace winapi {

namespace {

constexpr char kHiddenName[] = "user.winapi.hidden";
// The tag as text ("0x80000013"), so that an administrator can read and set it with the usual tools.
constexpr char kReparseTagName[] = "user.winapi.reparse-tag";

DWORD parsedTag(const char* text, ssize_t length)
{
    if (length <= 0 || length >= 16)
        return 0;
    const std::string value(text, static_cast<size_t>(length));
    return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
}

}  // namespace

DWORD hiddenAttribute(const std::string& linuxPath)
{
    char value = 0;
    return lgetxattr(linuxPath.c_str(), kHiddenName, &value, 1) == 1 ? FILE_ATTRIBUTE_HIDDEN : 0;
}

bool setHiddenAttribute(const std::string& linuxPath, bool hidden)
{
    if (hidden) {
        const char value = '1';
        return lsetxattr(linuxPath.c_str(), kHiddenName, &value, 1, 0) == 0;
    }
    return lremovexattr(linuxPath.c_str(), kHiddenName) == 0 || errno == ENODATA;
}

DWORD reparseTag(const std::string& linuxPath)
{
    const std::string path = withoutTrailingSlash(linuxPath);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    if (S_ISLNK(st.st_mode))
        return IO_REPARSE_TAG_SYMLINK;
    char text[16];
    return parsedTag(text, lgetxattr(path.c_str(), kReparseTagName, text, sizeof text));
}

DWORD reparseTag(int fd)
{
    char text[16];
    return parsedTag(text, fgetxattr(fd, kReparseTagName, text, sizeof text));
}

bool setReparseTag(const std::string& linuxPath, DWORD tag)
{
    if (tag == 0)
        return lremovexattr(linuxPath.c_str(), kReparseTagName) == 0 || errno == ENODATA;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(tag));
    return lsetxattr(linuxPath.c_str(), kReparseTagName, text, static_cast<size_t>(length), 0) == 0;
}

}  // namespace winapi
