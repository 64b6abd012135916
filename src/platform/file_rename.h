// Renames of files and directory trees, also where a plain rename cannot work (another volume, an
// existing destination directory), with the file-security and privilege calls they need and the
// temporary directory.
#pragma once

#include <string>

#include <windows.h>

namespace RunTime {

// Moves the directory to the destination. When one move cannot do it, the destination is rebuilt
// entry by entry with the source's security and the emptied source goes through its volume's
// recycler; a failure moves back what was moved. flags: MoveFileExW flags (low byte); non-zero
// lets the entries merge into an existing destination directory.
void renameDir(const std::wstring& source, const std::wstring& destination, DWORD flags);

// Moves one file without replacing an existing destination; a sharing violation is tried again
// after 100 ms while attempts are left. attempts must be at least 1.
void renameFile(const std::wstring& source, const std::wstring& destination, int attempts);

void setFileAccess(const std::wstring& path, DWORD information, PSECURITY_DESCRIPTOR descriptor);
// The caller frees *descriptor with LocalFree.
void getFileSecurityInfo(const std::wstring& path, DWORD information, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                         PSECURITY_DESCRIPTOR* descriptor);
// Enables or disables the privilege on the thread's impersonation token, else the process token;
// a token without the privilege is an error (1300).
void setPrivilege(const std::wstring& name, bool enable);

// The temporary directory, with its trailing backslash; made for its owner only when missing.
std::wstring tempPath();

}  // namespace RunTime
