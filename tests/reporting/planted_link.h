// A symbolic link made the way the platform makes one, for the tests of links planted where the
// handler writes.
#pragma once

#include <optional>
#include <string>

namespace reporttest {

// Makes link (a native path) point at target; the reason when the platform cannot.
std::optional<std::string> plantLink(const std::string& link, const std::string& target, bool directory);

}  // namespace reporttest
