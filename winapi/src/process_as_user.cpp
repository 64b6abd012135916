// Starting a process under a token. As root, the child really runs as the token's Linux account:
// it is started through setpriv, which takes that identity and then runs the program itself, so
// the handles, environment and directory of the start are those CreateProcessW gives. Anyone
// else cannot change identity: the child starts as the caller, as it would with its own token.
#include "internal.h"
#include "processes.h"
#include "security_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace winapi {

namespace {

constexpr wchar_t kSetpriv[] = L"Z:\\usr\\bin\\setpriv";

// The program as a Linux path, with ".exe" tried as the process layer tries it.
std::wstring linuxProgram(const std::wstring& program)
{
    struct stat st;
    std::string path = toLinuxPath(program);
    if (stat(path.c_str(), &st) != 0 && program.find(L'.', program.find_last_of(L"\\/") + 1) == std::wstring::npos) {
        std::string withExe = toLinuxPath(program + L".exe");
        if (stat(withExe.c_str(), &st) == 0)
            path = withExe;
    }
    return fromUtf8(path);
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                 BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                 LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                 LPPROCESS_INFORMATION lpProcessInformation)
{
    auto token = tokenFromHandle(hToken, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY);
    if (!token)
        return FALSE;
    TokenData identity;
    {
        std::lock_guard<std::mutex> guard(token->lock);
        identity = token->data;
    }
    if (identity.type != TokenPrimary)
        return fail(ERROR_BAD_TOKEN_TYPE, FALSE);
    const bool sameAccount = identity.uid == geteuid() && identity.gid == getegid();
    if (geteuid() != 0 || sameAccount)
        return CreateProcessW(lpApplicationName, lpCommandLine, lpProcessAttributes, lpThreadAttributes,
                              bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory, lpStartupInfo,
                              lpProcessInformation);

    std::vector<std::wstring> args = splitCommandLine(lpCommandLine && *lpCommandLine ? lpCommandLine : L"");
    if (lpApplicationName)
        args.insert(args.begin(), lpApplicationName);
    if (args.empty() || args[0].empty())
        return fail(ERROR_FILE_NOT_FOUND, FALSE);
    std::wstring groups;
    for (gid_t gid : identity.supplementaryGroups)
        groups += (groups.empty() ? L"" : L",") + std::to_wstring(gid);
    std::wstring commandLine = L"setpriv --reuid=" + std::to_wstring(identity.uid) + L" --regid=" +
                               std::to_wstring(identity.gid) +
                               (groups.empty() ? L" --clear-groups" : L" --groups=" + groups) + L" --";
    commandLine += L" " + quoteArgument(linuxProgram(args[0]));
    for (size_t i = 1; i < args.size(); ++i)
        commandLine += L" " + quoteArgument(args[i]);
    return CreateProcessW(kSetpriv, commandLine.data(), lpProcessAttributes, lpThreadAttributes, bInheritHandles,
                          dwCreationFlags, lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
}

}  // extern "C"
