// Request/reply channel to a local service over the client end of a named pipe: a request names a
// method by its GUID and carries serialized arguments; the reply comes back as a serializer reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

#include "core/sync.h"
#include "svcclient/pipe.h"
#include "svcclient/serializer.h"

namespace vpipechannel {

// The reply length comes from the peer; anything above this is refused before memory is taken for it.
constexpr uint32_t kMaxReplySize = 16u * 1024 * 1024;
// How long each reply message is waited for unless the Config key's "PipeReplyTimeout" (milliseconds)
// says otherwise: of the order of the connection attempts.
constexpr DWORD kDefaultReplyTimeout = 10000;
// A longer setting (INFINITE included) would let a silent service hold its caller without end.
constexpr DWORD kMaxReplyTimeout = 60000;

// The reply time-out in force: the configured one when it is set and not 0, else the default; never
// more than the maximum.
DWORD pipeReplyTimeout();

// For its lifetime, once a reply on the calling thread has timed out, that thread's further queries
// fail at once, unsent, with a time-out error of their own instead of waiting again: a service that
// fell silent costs the holder one time-out, not one a query.
class OneReplyTimeOut {
public:
    OneReplyTimeOut();
    ~OneReplyTimeOut();
    OneReplyTimeOut(const OneReplyTimeOut&) = delete;
    OneReplyTimeOut& operator=(const OneReplyTimeOut&) = delete;

private:
    bool outer_;
};

class client {
public:
    // The pipe's name is the string value valueName under HKEY_LOCAL_MACHINE\key, or valueName itself.
    client(std::wstring key, std::wstring valueName, bool connectNow);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // "\\.\pipe\" and the configured name, read anew for every new end.
    std::wstring pipeName() const;
    // Opens an end unless one with a handle is held, a finished one included; a new end reads the
    // reply time-out anew.
    void connect(int tries);
    // Drops the current end and opens a new one; a failure leaves the channel without an end.
    void reconnect();

    // One exchange under the channel's lock; one that failed before the request was written whole
    // is repeated once on a new connection.
    SerializerPtr query(const GUID& method, const vserializer& arguments);
    // The reply's C-string.
    std::wstring queryString(const GUID& method, const vserializer& arguments);

private:
    // delivered is set once the request was written whole: the service may act on it, so it is
    // never sent again.
    SerializerPtr exchange(const GUID& method, const vserializer& arguments, bool& delivered);
    // One reply message, waited for at most the reply time-out; false when the service ended the
    // connection instead, whose end is then closed.
    bool receive(void* buffer, DWORD size);
    [[noreturn]] void pipeFinished() const;

    std::unique_ptr<Con::ClientOverlappedPipe> pipe_;
    DWORD replyTimeout_ = kDefaultReplyTimeout;
    std::wstring key_;
    std::wstring valueName_;
    VCriticalSection lock_;
};

// Whom a pipe's server process runs as, as far as trusting it goes.
struct PipeAccount {
    bool system = false;  // LocalSystem on Windows, root elsewhere
    std::wstring id;      // the account's SID text, or its user id
};

// The service hands out passwords: only a server that runs as the system or as the client's own
// account is believed.
bool trustedPipeServer(const PipeAccount& server, const PipeAccount& client);

// Throws when the server of the connected pipe cannot be identified or is not trusted.
void checkPipeServer(HANDLE pipe, const std::wstring& name);

// The platform's part: the system account as messages name it, the account of the process serving
// the pipe, and the caller's own.
extern const wchar_t* const systemAccount;
PipeAccount pipeServerAccount(HANDLE pipe, const std::wstring& name, ULONG& serverProcessId);
PipeAccount currentAccount();

}  // namespace vpipechannel
