// Symbolic links that tests plant, on both builds.
#pragma once

#include <string>

namespace testsupport {

// Makes the link as a symbolic link to the directory (or file) at the target; both are Windows
// paths, the link's parent exists and the link does not. False when the platform cannot make one.
bool makeDirectoryLink(const std::wstring& link, const std::wstring& target);
bool makeFileLink(const std::wstring& link, const std::wstring& target);
// A second name for the file at the target: a hard link, which both builds and Wine make.
bool makeHardLink(const std::wstring& link, const std::wstring& target);

// Marks the file or folder at the Windows path as a reparse point that is no link, as data
// deduplication leaves one (IO_REPARSE_TAG_DEDUP). False where the platform cannot: only the
// substitute marks one; Windows needs a deduplicated volume for it.
bool markDeduplicated(const std::wstring& path);
// Why markDeduplicated answers false here, for a test's skip; empty on the substitute.
std::string whyNoDeduplication();

// Why the makers may answer false here, for a test's skip; empty where a false is a fault (the
// substitute always makes links). Windows makes them for an administrator, or any account in
// developer mode; Wine 8 makes none.
std::string whyNoLinks();

}  // namespace testsupport
