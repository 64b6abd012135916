// Moves that name the processes holding the file when they fail for sharing.
#include "core/file.h"
#include "core/format.h"
#include "core/open_file_holders.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/win32_error.h"

// Tries the move first and looks for holders only after a sharing violation, so a successful move
// never pays for that search.
void VFile::moveEx(const std::wstring& source, const std::wstring& target, DWORD flags)
{
    if (MoveFileExW(VFileName::toLongPath(source).c_str(), VFileName::toLongPath(target).c_str(), flags))
        return;
    // Saved before the holder search, whose own system calls could replace it.
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        const std::set<std::wstring> holders = RunTime::getProccessesByOpenedFile(source);
        // With no holder found, the plain message below reports the same error code.
        if (!holders.empty())
            THROW_WIN32(error,
                        formatString(L"Move file '%s' to '%s'. Processes: %s", source, target, join(holders, L"\n")),
                        "VFile::moveEx", 323);
    }
    THROW_WIN32(error, L"Move file '" + source + L"' to '" + target + L"'", "VFile::moveEx", 326);
}
