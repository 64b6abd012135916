// Removal of files and directory trees that copes with the obstacles of a server: files that
// other processes hold open, read-only attributes and access lists that deny the caller. An entry
// can go through the per-volume recycler, which frees its name at once even while the delete must
// wait for the last handle to close.
//
// Symbolic links and junctions are removed as links: a removal never descends through one and
// never takes over or changes its target, so a link pointing outside the tree leaves the outside
// untouched, also when the removal runs as SYSTEM or root.
//
// A file with another name (a hard link) is never taken over either, as its owner, access list and
// attributes are those of the other name too: a forced removal removes such a name only where a
// plain delete or move can, and otherwise leaves it; either way a Warning names it.
#pragma once

#include <string>

#include <windows.h>

namespace RunTime {

// The recycler directory of the volume that holds the path, both of its levels made on demand.
std::wstring recyclerPath(const std::wstring& path);

// Removes one file. force: a failed attempt is followed by taking the file over (ownership, an
// allowing entry, read-only cleared) and one more attempt; retries: further attempts, each after
// a sleep of sleepMs. A file already gone is no error. With toRecycler the file is moved into its
// volume's recycler first and deleted there; a delete that fails there is logged, not thrown.
// Forced, a file with another name is left, logged and not thrown, when no plain attempt removes
// it. This is the forced removal that VFile::remove forwards to.
void removeFile(const std::wstring& path, bool force, bool toRecycler, int retries, int sleepMs);

// Removes the directory and everything below it: all files of a level, then each subdirectory,
// then the directory. recyclerDirectory empty: in place; otherwise each entry is moved there and
// deleted, and deletes that fail there are logged and left behind. What was removed before a
// failure stays removed. Forced, a file with another name that only taking over could remove is
// logged and left, and the directory that holds it then fails as not empty.
void removeDir(const std::wstring& directory, bool force, const std::wstring& recyclerDirectory);

// A symbolic link or junction (a reparse point), not followed.
bool isLink(const std::wstring& path);

// Clears the given attribute bits of the entry.
void setFileAttributes(const std::wstring& path, DWORD clearMask);

}  // namespace RunTime
