// The serving side of named pipes: its instances, and the listening socket of each name with
// the acceptor thread that hands clients to them.
#pragma once

#include "pipe_end.h"

#include <poll.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winapi::pipes {

class NameServer;

// One instance of a named pipe, as its server holds it.
class ServerInstance : public PipeEnd {
public:
    enum class State { Listening, Connected, Disconnected };

    ServerInstance(bool messageType, DWORD openMode, bool messageReadMode)
        : PipeEnd(UniqueFd(), messageType, (openMode & PIPE_ACCESS_INBOUND) != 0,
                  (openMode & PIPE_ACCESS_OUTBOUND) != 0, (openMode & FILE_FLAG_OVERLAPPED) != 0, messageReadMode)
    {
    }

    void setServer(std::shared_ptr<NameServer> server) { server_ = std::move(server); }

    bool listening();

    // Takes a client that asks for the given access: its answer to the client's greeting.
    // The instance takes the socket only when it accepts.
    char attach(UniqueFd& fd, uint32_t access);

    BOOL connect(OVERLAPPED* overlapped);
    BOOL disconnect();
    void lastHandleClosed() override;

    BOOL serverCredentials(ucred& credentials) override;

protected:
    DWORD notConnectedError() const override;

    void abortAll(DWORD error, std::vector<HANDLE>& events) override;

private:
    State state_ = State::Listening;
    OVERLAPPED* pendingConnect_ = nullptr;
    std::shared_ptr<NameServer> server_;
};

// The listening socket of one pipe name in this process, with its instances and acceptor thread.
class NameServer {
public:
    NameServer(std::wstring key, bool messageType, DWORD maxInstances, DWORD defaultTimeout);

    // Binds and listens on the name's socket file; a Win32 code on failure.
    DWORD listenOn(const SocketAddress& address, bool firstInstance);

    // Starts the acceptor; false, with the last error set, when no thread could be had.
    bool start()
    {
        return acceptor_.start([this] { acceptLoop(); });
    }

    bool messageType() const { return messageType_; }

    // Adds an instance unless the name already has its maximum.
    bool add(const std::shared_ptr<ServerInstance>& instance);

    // Removes an instance; true when it was the last one.
    bool remove(const ServerInstance* instance);

    // An instance became available: tell the waiting clients.
    void instanceListening() { wake(wakeFd_.get()); }

    // Takes the name away from new clients and ends the acceptor.
    void stop();

    const std::string& path() const { return path_; }
    const std::wstring& key() const { return key_; }

private:
    std::vector<std::shared_ptr<ServerInstance>> liveInstances();

    bool anyListening();

    void admit(UniqueFd fd, uint32_t access);

    void greet(UniqueFd fd);

    // Takes the descriptors whose poll entries from first on report an event out of the list.
    static std::vector<UniqueFd> takeReady(std::vector<UniqueFd>& list, const std::vector<pollfd>& fds, size_t first);

    void acceptLoop();

    const std::wstring key_;
    const bool messageType_;
    const DWORD maxInstances_;
    const DWORD defaultTimeout_;
    std::string path_;
    UniqueFd listenFd_;
    UniqueFd wakeFd_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::weak_ptr<ServerInstance>> instances_;
    PipeThread acceptor_;
    // Used by the acceptor thread only.
    std::vector<UniqueFd> greeting_;
    std::vector<UniqueFd> waiting_;
};

// The names this process serves.
struct NameTable {
    std::mutex lock;
    std::map<std::wstring, std::shared_ptr<NameServer>> names;
};

NameTable& nameTable();

}  // namespace winapi::pipes
