#include "svcclient/channel.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/win32_error.h"

namespace vpipechannel {

namespace {

// GENERIC_READ | GENERIC_WRITE | FILE_READ_DATA | FILE_WRITE_DATA
constexpr DWORD kPipeAccess = 0xC0000003;
// The server may identify the client but never act as it.
constexpr DWORD kPipeFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr int kConnectTries = 10;

// The GUID in its Windows memory layout: three little-endian groups, then the eight bytes as written.
std::array<uint8_t, 16> guidBytes(const GUID& guid)
{
    std::array<uint8_t, 16> bytes{};
    putUint32le(bytes.data(), guid.Data1);
    bytes[4] = static_cast<uint8_t>(guid.Data2);
    bytes[5] = static_cast<uint8_t>(guid.Data2 >> 8);
    bytes[6] = static_cast<uint8_t>(guid.Data3);
    bytes[7] = static_cast<uint8_t>(guid.Data3 >> 8);
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = guid.Data4[i];
    return bytes;
}

}  // namespace

DWORD pipeReplyTimeout()
{
    DWORD milliseconds = 0;
    try {
        registry::lookupConfig(L"PipeReplyTimeout", milliseconds);
    } catch (const vexception&) {
        // A value of another type is ignored, as a missing one is.
        milliseconds = 0;
    }
    if (milliseconds == 0)
        return kDefaultReplyTimeout;
    return std::min(milliseconds, kMaxReplyTimeout);
}

namespace {

// The calling thread's OneReplyTimeOut: whether one is held, and whether a reply timed out since.
struct TimeOutWatch {
    bool held = false;
    bool timedOut = false;
};
thread_local TimeOutWatch timeOutWatch;

bool isTimeOut(const vexception& error)
{
    const auto* os = dynamic_cast<const vosexception*>(&error);
    return os && os->code == ERROR_TIMEOUT;
}

}  // namespace

OneReplyTimeOut::OneReplyTimeOut() : outer_(!timeOutWatch.held) { timeOutWatch = {true, false}; }

OneReplyTimeOut::~OneReplyTimeOut()
{
    // A nested holder leaves what the outer one has seen.
    if (outer_)
        timeOutWatch = {};
}

client::client(std::wstring key, std::wstring valueName, bool connectNow)
    : key_(std::move(key)), valueName_(std::move(valueName))
{
    if (connectNow)
        connect(kConnectTries);
}

client::~client() { pipe_.reset(); }

std::wstring client::pipeName() const
{
    std::wstring name = valueName_;
    registry::lookup(HKEY_LOCAL_MACHINE, key_, valueName_, name, REG_SZ, registry::view32);
    return L"\\\\.\\pipe\\" + name;
}

void client::connect(int tries)
{
    if (pipe_ && pipe_->hasHandle())
        return;
    const std::wstring name = pipeName();
    auto end = std::make_unique<Con::ClientOverlappedPipe>(
        Con::ClientOverlappedPipe::create(name.c_str(), kPipeAccess, kPipeFlags, PIPE_READMODE_MESSAGE, tries));
    checkPipeServer(end->handle(), name);
    // Read once an end, not at every query: a time-out drops the end, so a changed value is seen by
    // the next query all the same.
    replyTimeout_ = pipeReplyTimeout();
    pipe_ = std::move(end);
}

void client::reconnect()
{
    pipe_.reset();
    connect(kConnectTries);
}

void client::pipeFinished() const
{
    LogManager::instance().write(LogManager::Warning,
                                 L"Connection to Torvel Management Service is broken: Pipe is finished");
    throw vexception(L"Pipe is finished", THROW_SITE("vpipechannel::client::query", 87));
}

SerializerPtr client::query(const GUID& method, const vserializer& arguments)
{
    if (timeOutWatch.timedOut)
        THROW_WIN32(ERROR_TIMEOUT, L"Request not sent: an earlier reply timed out", "vpipechannel::client::query", 93);
    const HeldSection hold = lock_.acquire();
    for (bool retried = false;; retried = true) {
        bool delivered = false;
        try {
            return exchange(method, arguments, delivered);
        } catch (const vexception& error) {
            if (delivered) {
                // The reply's frames are out of step: the end goes, and the next query opens a new one.
                pipe_.reset();
                timeOutWatch.timedOut = timeOutWatch.held && isTimeOut(error);
                throw;
            }
            if (retried)
                throw;
            LogManager::instance().write(
                LogManager::Info, L"Torvel Management service pipe communication error: %s. Trying to reconnect.",
                error.toString());
        } catch (...) {
            if (delivered)
                pipe_.reset();
            if (retried || delivered)
                throw;
            LogManager::instance().write(
                LogManager::Info, L"Torvel Management service pipe unknown communication error. Trying to reconnect.");
        }
        reconnect();
    }
}

bool client::receive(void* buffer, DWORD size)
{
    try {
        pipe_->readWithin(buffer, size, true, replyTimeout_);
        return !pipe_->finished();
    } catch (const vosexception& error) {
        // A server that disconnects its end leaves this one unconnected rather than broken.
        if (error.code != ERROR_PIPE_NOT_CONNECTED && !pipe_->finished())
            throw;
    } catch (const vexception&) {
        if (!pipe_->finished())
            throw;
    }
    // A finished end is found so by the next query, which says so and reconnects; an unconnected
    // one is closed to the same effect.
    if (!pipe_->finished())
        pipe_->close(false);
    return false;
}

SerializerPtr client::exchange(const GUID& method, const vserializer& arguments, bool& delivered)
{
    connect(kConnectTries);
    if (pipe_->finished())
        pipeFinished();

    vserializer payload;
    const auto methodBytes = guidBytes(method);
    payload.writeBlock(static_cast<uint32_t>(methodBytes.size()), methodBytes.data(), false);
    payload.append(arguments);
    uint32_t size = 0;
    const uint8_t* data = payload.data(size);
    uint8_t length[4];
    putUint32le(length, size);
    pipe_->write(length, sizeof length, true);
    pipe_->write(data, size, true);
    // An end that was gone before the writes moved nothing: the service cannot have the request,
    // so it is a broken connection and the request is sent again on a new one.
    if (pipe_->finished())
        pipeFinished();
    delivered = true;

    // The service took the request and ended the connection without a word: that is an empty
    // reply, never a reason to deliver the request twice. The next query connects anew.
    uint8_t replyLength[4] = {};
    if (!receive(replyLength, sizeof replyLength))
        return std::make_unique<vserializer>(nullptr, 0);
    const uint32_t replySize = getUint32le(replyLength);
    if (replySize > kMaxReplySize)
        throw vexception(
            formatString(L"Reply of %lu bytes is larger than the limit of %lu bytes", replySize, kMaxReplySize),
            THROW_SITE("vpipechannel::client::query", 139));
    if (replySize == 0)
        return std::make_unique<vserializer>(nullptr, 0);

    UniqueHeap buffer(std::malloc(replySize));
    if (!buffer)
        throwOutOfMemory();
    if (!receive(buffer.get(), replySize))
        throw vexception(formatString(L"Completed only %d of %d bytes", 0, static_cast<int>(replySize)),
                         THROW_SITE("vpipechannel::client::query", 147));
    SerializerPtr reply = std::make_unique<vserializer>(buffer.get(), replySize);
    buffer.release();
    return reply;
}

std::wstring client::queryString(const GUID& method, const vserializer& arguments)
{
    SerializerPtr reply = query(method, arguments);
    return reply->readCString();
}

// ---- the server's identity ----

bool trustedPipeServer(const PipeAccount& server, const PipeAccount& client)
{
    if (server.system)
        return true;
    return !server.id.empty() && server.id == client.id;
}

void checkPipeServer(HANDLE pipe, const std::wstring& name)
{
    ULONG processId = 0;
    const PipeAccount server = pipeServerAccount(pipe, name, processId);
    const PipeAccount client = currentAccount();
    if (!trustedPipeServer(server, client))
        throw vexception(formatString(L"Refused pipe %s: its server (process %lu) runs as %s; only a server that "
                                      L"runs as the system account (%s) or as this process's account (%s) is "
                                      L"accepted",
                                      name, processId, server.id, systemAccount, client.id),
                         THROW_SITE("vpipechannel::checkPipeServer", 177));
}

}  // namespace vpipechannel
