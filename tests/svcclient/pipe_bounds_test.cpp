// What a hostile or silent pipe server can cost a client: never more memory than the client
// reads, never more time than the client's time-out.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "panel_stub.h"
#include "svcclient/channel.h"
#include "svcclient/srv_client.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

// A pipe name of this test alone, upper-cased as the substitute files it.
std::wstring uniquePipeName() { return L"TORVEL-BOUNDS-" + RunTime::toUpper(RunTime::uniqueName(true)); }
std::wstring fullName(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

HANDLE openClient(const std::wstring& name)
{
    return CreateFileW(fullName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool setMessageMode(HANDLE pipe)
{
    DWORD mode = PIPE_READMODE_MESSAGE;
    return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != FALSE;
}

struct Read {
    BOOL ok;
    DWORD error;
    std::string data;
};

Read readFrom(HANDLE pipe, DWORD size)
{
    std::string buffer(size, '\0');
    DWORD count = 0;
    SetLastError(0);
    const BOOL ok = ReadFile(pipe, buffer.data(), size, &count, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    buffer.resize(count);
    return {ok, error, buffer};
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(PipeBounds, LongMessageIsReadInPiecesThatFit)
{
    const std::wstring name = uniquePipeName();
    UniqueHandle server(CreateNamedPipeW(fullName(name).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                         nullptr));
    ASSERT_TRUE(server);
    UniqueHandle client(openClient(name));
    ASSERT_TRUE(client);
    ASSERT_TRUE(setMessageMode(client.get()));

    std::string message(1 << 20, '\0');
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i * 7 + i / 65536);
    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(server.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
        EXPECT_TRUE(WriteFile(server.get(), "next", 4, &written, nullptr));
    });

    Read first = readFrom(client.get(), 4);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(first.data, message.substr(0, 4));
    std::string received = first.data;
    for (Read piece = first; !piece.ok;) {
        piece = readFrom(client.get(), 100000);
        ASSERT_TRUE(piece.ok || piece.error == ERROR_MORE_DATA) << piece.error;
        received += piece.data;
    }
    EXPECT_TRUE(received == message) << received.size() << " bytes";
    // The next message starts where the long one ended.
    Read next = readFrom(client.get(), 100);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.data, "next");
    writer.join();
}

TEST(PipeBounds, WaitForABusyPipeEndsAtItsTimeOut)
{
    const std::wstring name = uniquePipeName();
    UniqueHandle server(CreateNamedPipeW(fullName(name).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                         nullptr));
    ASSERT_TRUE(server);
    UniqueHandle first(openClient(name));
    ASSERT_TRUE(first);

    const auto start = std::chrono::steady_clock::now();
    SetLastError(0);
    EXPECT_FALSE(WaitNamedPipeW(fullName(name).c_str(), 300));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_GE(since(start).count(), 250);
    EXPECT_LT(since(start).count(), 5000);
}

#ifndef _WIN32
// A server that speaks the substitute's socket protocol badly: a listening socket at the pipe's
// file, answering each client's greeting as the test says.

struct Greeting {
    char kind;
    uint8_t reserved[3];
    uint32_t value;
};

class RawServer {
public:
    enum class Mode { Silent, ShortGreeting, UnknownKind, EndlessMessage, EndlessReply };

    RawServer(const std::wstring& name, Mode mode) : mode_(mode)
    {
        const std::string directory = std::string(std::getenv("WINAPI_ROOT")) + "/pipes";
        mkdir(directory.c_str(), 0755);
        path_ = directory + "/" + std::string(name.begin(), name.end());
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (int fd : clients_)
            ::close(fd);
        ::close(listener_);
        unlink(path_.c_str());
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // Bytes of the endless message the client's end has taken so far, on this connection and
    // at most on any.
    size_t sent() const { return sent_; }
    size_t largest() const { return largest_; }

private:
    void serve()
    {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            clients_.push_back(fd);
            Greeting hello{};
            if (recv(fd, &hello, sizeof hello, 0) != static_cast<ssize_t>(sizeof hello))
                continue;
            const char answer = hello.kind == 'W' ? 'T' : 'A';
            switch (mode_) {
            case Mode::Silent: break;
            case Mode::ShortGreeting: send(fd, &answer, 1, MSG_NOSIGNAL); break;
            case Mode::UnknownKind: {
                Greeting odd{'?', {0, 0, 0}, 0};
                send(fd, &odd, sizeof odd, MSG_NOSIGNAL);
                break;
            }
            case Mode::EndlessMessage: sendEndless(fd, answer, false); break;
            case Mode::EndlessReply: sendEndless(fd, answer, true); break;
            }
        }
    }

    // Accepts the client, then sends fragments of one message that never ends, as fast as the
    // client's end takes them, until it goes (or 64 MiB, so that a reader that swallows all
    // fails the test instead of hanging it). As a reply, the message follows a length message
    // that announces the largest reply a client takes.
    void sendEndless(int fd, char answer, bool asReply)
    {
        Greeting accepted{answer, {0, 0, 0}, 0};
        send(fd, &accepted, sizeof accepted, MSG_NOSIGNAL);
        if (asReply) {
            const char length[] = {0, 0, 0, 0, 1};  // the last fragment of 01000000h
            send(fd, length, sizeof length, MSG_NOSIGNAL);
        }
        std::string record(1 + 65536, 'x');
        record[0] = 1;  // more fragments follow
        if (!asReply)
            record.replace(1, 4, "\x10\x00\x00\x00", 4);
        size_t sent = 0;
        while (sent < (64u << 20)) {
            if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) <= 0)
                break;
            sent += record.size() - 1;
            sent_ = sent;
            largest_ = std::max<size_t>(largest_, sent);
            record.replace(1, 4, "xxxx");
        }
        shutdown(fd, SHUT_RDWR);
    }

    const Mode mode_;
    std::string path_;
    int listener_ = -1;
    std::vector<int> clients_;
    std::atomic<size_t> sent_{0};
    std::atomic<size_t> largest_{0};
    std::thread thread_;
};

TEST(PipeBounds, EndlessMessageWaitsInThePipeInsteadOfTheClient)
{
    const std::wstring name = uniquePipeName();
    RawServer server(name, RawServer::Mode::EndlessMessage);
    UniqueHandle client(openClient(name));
    ASSERT_TRUE(client) << GetLastError();
    ASSERT_TRUE(setMessageMode(client.get()));

    Read length = readFrom(client.get(), 4);
    EXPECT_FALSE(length.ok);
    EXPECT_EQ(length.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length.data, std::string("\x10\x00\x00\x00", 4));
    // Each read came back long before the message's end: the rest waits in the socket, whose
    // buffers hold the server back, instead of in the client.
    EXPECT_LT(server.sent(), 16u << 20);
    Read more = readFrom(client.get(), 65536);
    EXPECT_EQ(more.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(more.data.size(), 65536u);
    EXPECT_LT(server.sent(), 16u << 20);
}

TEST(PipeBounds, PanelClientHoldsNoMoreThanItsReplyCap)
{
    const std::wstring name = uniquePipeName();
    RawServer server(name, RawServer::Mode::EndlessReply);
    svctest::setPanelPipe(name);
    vpipechannel::client channel(registry::configKey, L"kvzpipe", false);

    vserializer arguments;
    arguments.writeString(L"name");
    EXPECT_THROW(channel.query(TorvelSrvClient::getStringMethod, arguments), vexception);
    // The largest reply, one fragment and what the socket buffers hold; not the endless message.
    EXPECT_LT(server.largest(), vpipechannel::kMaxReplySize + (4u << 20));
}

TEST(PipeBounds, HostileGreetingsGetClearErrorsWithinTheTimeOut)
{
    struct Case {
        const char* what;
        RawServer::Mode mode;
        DWORD openError;
        DWORD waitError;
    };
    const Case cases[] = {
        {"server that never answers", RawServer::Mode::Silent, ERROR_PIPE_BUSY, ERROR_SEM_TIMEOUT},
        {"greeting cut short", RawServer::Mode::ShortGreeting, ERROR_BAD_PIPE, ERROR_BAD_PIPE},
        {"greeting of no known kind", RawServer::Mode::UnknownKind, ERROR_BAD_PIPE, ERROR_BAD_PIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = uniquePipeName();
        RawServer server(name, c.mode);

        auto start = std::chrono::steady_clock::now();
        SetLastError(0);
        UniqueHandle client(openClient(name));
        EXPECT_FALSE(client);
        EXPECT_EQ(GetLastError(), c.openError);
        EXPECT_LT(since(start).count(), 3000);

        start = std::chrono::steady_clock::now();
        SetLastError(0);
        EXPECT_FALSE(WaitNamedPipeW(fullName(name).c_str(), 300));
        EXPECT_EQ(GetLastError(), c.waitError);
        EXPECT_LT(since(start).count(), 3000);
    }
}
#endif

}  // namespace
