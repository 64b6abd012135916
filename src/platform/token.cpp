/*
 * Opens the token the calling code acts under and switches single privileges on or off, raising
 * failures with the site and text the caller supplies.
 */
#include "platform/token.h"

#include "core/win32_error.h"

namespace RunTime {

UniqueHandle openThreadOrProcessToken(DWORD access, bool openAsSelf, const TokenOpenSites& sites)
{
    UniqueHandle token;
    if (OpenThreadToken(GetCurrentThread(), access, openAsSelf, token.put()))
        return token;
    const DWORD error = GetLastError();
    // Only ERROR_NO_TOKEN means that the thread is not impersonating. Falling back after another
    // error, such as access denied, would pass off the process's identity as the client's.
    if (error != ERROR_NO_TOKEN)
        THROW_WIN32(error, sites.threadText, sites.function, sites.threadLine);
    THROW_IF_WIN32_BOOL_FALSE(OpenProcessToken(GetCurrentProcess(), access, token.put()), sites.processText,
                              sites.function, sites.processLine);
    return token;
}

void adjustPrivilege(HANDLE token, const LUID& privilege, bool enable, const std::wstring& text, const char* function,
                     int line)
{
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = privilege;
    // 0 disables the privilege but keeps it in the token, so it can be enabled again later.
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    const BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
    const DWORD error = GetLastError();
    if (!adjusted || error != ERROR_SUCCESS)
        THROW_WIN32(error, text, function, line);
}

}  // namespace RunTime
