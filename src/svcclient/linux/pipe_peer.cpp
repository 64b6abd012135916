// Accounts are user ids here; root stands where Windows has LocalSystem.
#include <unistd.h>

#include "core/win32_error.h"
#include "svcclient/channel.h"

namespace vpipechannel {

const wchar_t* const systemAccount = L"root, user id 0";

namespace {

PipeAccount accountOf(ULONG userId) { return PipeAccount{userId == 0, std::to_wstring(userId)}; }

}  // namespace

PipeAccount pipeServerAccount(HANDLE pipe, const std::wstring& name, ULONG& serverProcessId)
{
    ULONG userId = 0;
    // The user id is asked for only after the process id has been obtained; if either call fails
    // this throws, so no account is returned for an unidentified server.
    if (!GetNamedPipeServerProcessId(pipe, &serverProcessId) || !WinapiGetNamedPipeServerUserId(pipe, &userId))
        THROW_LAST_ERROR(L"Unable to identify the server of pipe " + name, "vpipechannel::pipeServerAccount", 59);
    return accountOf(userId);
}

// The effective user id decides, so a set-user-id program is judged by the account it acts as.
PipeAccount currentAccount() { return accountOf(static_cast<ULONG>(geteuid())); }

}  // namespace vpipechannel
