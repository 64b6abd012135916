// Accounts are the user SIDs of process tokens.
#include <windows.h>

#include <sddl.h>

#include <vector>

#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "svcclient/channel.h"

namespace vpipechannel {

// The SID here is the one accountOfToken recognises through IsWellKnownSid; the id it stores is
// the bare "S-1-5-18", without the name in front, so the two texts are not equal.
const wchar_t* const systemAccount = L"LocalSystem, S-1-5-18";

namespace {

// The user of the token; returns the Win32 error, 0 on success.
DWORD accountOfToken(HANDLE token, PipeAccount& account)
{
    DWORD size = 0;
    // This call passes no buffer and is expected to fail: it is made for the size it reports. Its
    // result is therefore ignored, and just a size still at 0 counts as an error.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return GetLastError();
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return GetLastError();
    // The SID lies inside buffer, which must stay alive and unresized until the last use of sid
    // below.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return GetLastError();
    // ConvertSidToStringSidW allocates the text with LocalAlloc; the owner frees it even if the
    // copy into account.id throws.
    const UniqueLocal owned(text);
    account.id = text;
    account.system = IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
    return ERROR_SUCCESS;
}

DWORD accountOfProcess(HANDLE process, PipeAccount& account)
{
    UniqueHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put()))
        return GetLastError();
    return accountOfToken(token.get(), account);
}

}  // namespace

PipeAccount pipeServerAccount(HANDLE pipe, const std::wstring& name, ULONG& serverProcessId)
{
    PipeAccount account;
    DWORD error = ERROR_SUCCESS;
    if (!GetNamedPipeServerProcessId(pipe, &serverProcessId)) {
        error = GetLastError();
    } else {
        // The limited right is enough for OpenProcessToken, and Windows grants it on processes
        // that refuse full query access.
        UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId));
        error = process ? accountOfProcess(process.get(), account) : GetLastError();
    }
    if (error != ERROR_SUCCESS)
        THROW_WIN32(error, L"Unable to identify the server of pipe " + name, "vpipechannel::pipeServerAccount", 59);
    return account;
}

PipeAccount currentAccount()
{
    PipeAccount account;
    // GetCurrentProcess returns a pseudo handle that needs no closing, hence no UniqueHandle here.
    if (const DWORD error = accountOfProcess(GetCurrentProcess(), account))
        THROW_WIN32(error, L"Unable to identify the account of this process", "vpipechannel::currentAccount", 68);
    return account;
}

}  // namespace vpipechannel
