// The substitute shows the host's symbolic links as Windows shows its links.
#include "support/links.h"

#include <unistd.h>

#include <windows.h>

#include "support/machine_root.h"

namespace testsupport {

namespace {

bool makeLink(const std::wstring& link, const std::wstring& target)
{
    // symlink takes the target first, the reverse of this function's order. It does not check that
    // the target exists, and it fails when the link's name is taken.
    return symlink(nativePath(target).c_str(), nativePath(link).c_str()) == 0;
}

}  // namespace

bool makeDirectoryLink(const std::wstring& link, const std::wstring& target) { return makeLink(link, target); }

bool makeFileLink(const std::wstring& link, const std::wstring& target) { return makeLink(link, target); }

bool makeHardLink(const std::wstring& link, const std::wstring& target)
{
    // Unlike a symbolic link, this needs an existing target on the same file system; the leading
    // colons pick the system call over the parameter named link.
    return ::link(nativePath(target).c_str(), nativePath(link).c_str()) == 0;
}

std::string whyNoLinks() { return {}; }

bool markDeduplicated(const std::wstring& path) { return WinapiSetReparseTag(path.c_str(), IO_REPARSE_TAG_DEDUP); }

std::string whyNoDeduplication() { return {}; }

}  // namespace testsupport
