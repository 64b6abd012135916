// The hidden attribute, which Linux has no mode bit for: kept in an extended attribute of the
// entry itself (never of a link's target).
#include "files.h"

#include <sys/xattr.h>

#include <cerrno>

namespace winapi {

namespace {

constexpr char kHiddenName[] = "user.winapi.hidden";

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

}  // namespace winapi
