/*
 * Makes a symbolic link for a test and returns the system's error text, or nullopt when the link
 * was made.
 */
#include "planted_link.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace reporttest {

// The directory flag is ignored because symlink makes the same kind of link for files and folders.
std::optional<std::string> plantLink(const std::string& link, const std::string& target, bool /*directory*/)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        return std::string("symlink: ") + std::strerror(errno);
    return std::nullopt;
}

}  // namespace reporttest
