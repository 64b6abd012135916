/*
 * Makes the link with CreateSymbolicLinkW from two UTF-8 paths, flagged when it stands for a
 * folder, and gives the error number as the reason on failure.
 */
#include "planted_link.h"

#include <windows.h>

#include "core/format.h"

namespace reporttest {

std::optional<std::string> plantLink(const std::string& link, const std::string& target, bool directory)
{
    if (!CreateSymbolicLinkW(wstr(link, CP_UTF8).c_str(), wstr(target, CP_UTF8).c_str(),
                             directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0))
        return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
    return std::nullopt;
}

}  // namespace reporttest
