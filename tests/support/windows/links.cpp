// Wine 8 makes no links: its CreateSymbolicLinkW reports success and makes nothing, and it has no
// reparse-point control for junctions. The link is checked after the call for that reason.
#include "support/links.h"

#include <windows.h>

#include "support/checks.h"

namespace testsupport {

namespace {

bool makeLink(const std::wstring& link, const std::wstring& target, DWORD flags)
{
    // Without developer mode only an administrator makes links; systems before it refuse the flag.
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        GetLastError() == ERROR_INVALID_PARAMETER)
        CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool makeDirectoryLink(const std::wstring& link, const std::wstring& target)
{
    return makeLink(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

bool makeFileLink(const std::wstring& link, const std::wstring& target) { return makeLink(link, target, 0); }

bool makeHardLink(const std::wstring& link, const std::wstring& target)
{
    return CreateHardLinkW(link.c_str(), target.c_str(), nullptr) != FALSE;
}

bool markDeduplicated(const std::wstring& /*path*/) { return false; }

std::string whyNoDeduplication()
{
    return underWine() ? "Wine has no deduplicated files (a reparse point that is no link)"
                       : "a deduplicated file needs a volume with data deduplication";
}

std::string whyNoLinks()
{
    // A link made on the host is no way round under Wine: its RemoveDirectoryW and DeleteFileW open
    // what the link points at, so nothing removes such a link as a link.
    return underWine() ? "Wine makes no symbolic links (CreateSymbolicLinkW reports success and makes nothing) "
                         "and no junctions"
                       : "this account may not make symbolic links (neither an administrator nor in developer mode)";
}

}  // namespace testsupport
