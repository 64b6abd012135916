// One getString round trip through the panel-service client against the stand-in process, next
// to the same request and reply bytes exchanged over a bare SOCK_SEQPACKET socket pair with a
// forked echo process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include "core/registry.h"
#include "svcclient/srv_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

const wchar_t kPipe[] = L"torvel-bench";

// Puts a zero byte after each character, which is little-endian UTF-16 for ASCII input only; no
// terminator is added.
Bytes utf16(const std::string& ascii)
{
    Bytes bytes;
    for (char c : ascii)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    return bytes;
}

Bytes le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The bytes of getString("PRODUCT_ROOT_D") and of the stand-in's reply "C:\Panel".
const Bytes kRequest =
    join({le32(16),
          {0x3C, 0xBC, 0x3E, 0xAD, 0xB9, 0xE6, 0xCF, 0x4F, 0xAB, 0xB9, 0xED, 0x1B, 0x3D, 0x52, 0x4F, 0x22},
          le32(29),
          {2},
          utf16("PRODUCT_ROOT_D")});
// The length covers the type byte and the text: 1 + 8 * 2 = 17. With the four length bytes the
// reply has 21.
const Bytes kReply = join({le32(17), {2}, utf16("C:\\Panel")});

// A machine root with the stand-in serving it, both gone at exit.
class StubService {
public:
    StubService()
    {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/torvel-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        // Set before the spawn, so that the child receives it through environ.
        setenv("WINAPI_ROOT", root_.c_str(), 1);
        registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
            .set(L"kvzpipe", kPipe);
        const std::string answers = root_ + "/answers.txt";
        std::ofstream(answers) << "getString PRODUCT_ROOT_D * text:C:\\Panel\n";
        std::string program = PANEL_SERVICE_STUB_PATH;
        std::string record = "/dev/null";
        char* argv[] = {program.data(), const_cast<char*>(answers.c_str()), record.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            std::abort();
        const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + kPipe;
        while (!WaitNamedPipeW(name.c_str(), 100))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~StubService()
    {
        // The process is killed and reaped before its directory is removed, so it cannot write
        // there meanwhile.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        fs::remove_all(root_);
    }

private:
    std::string root_;
    pid_t pid_ = 0;
};

void BM_GetStringRoundTrip(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count: the process starts once, outside the timed loop and before the client is
    // fetched.
    static StubService service;
    TorvelSrvClient& client = TorvelSrvClient::getInstance();
    for (auto _ : state)
        benchmark::DoNotOptimize(client.getString(L"PRODUCT_ROOT_D"));
}
BENCHMARK(BM_GetStringRoundTrip);

// Answers every two-message request with the two reply messages until the socket closes.
[[noreturn]] void echoServer(int fd)
{
    uint8_t buffer[256];
    const Bytes length = le32(static_cast<uint32_t>(kReply.size()));
    for (;;) {
        if (recv(fd, buffer, sizeof buffer, 0) <= 0 || recv(fd, buffer, sizeof buffer, 0) <= 0)
            _exit(0);
        send(fd, length.data(), length.size(), MSG_NOSIGNAL);
        send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    }
}

void BM_RawSocketExchange(benchmark::State& state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        // If the child kept its copy of the parent's end, the socket would never count as closed
        // and recv would block forever.
        close(fds[0]);
        echoServer(fds[1]);
    }
    close(fds[1]);
    // The request has 4 + 16 + 4 + 29 = 53 bytes, well within the server's buffer of 256.
    const Bytes length = le32(static_cast<uint32_t>(kRequest.size()));
    uint8_t replyLength[4];
    uint8_t reply[256];
    for (auto _ : state) {
        send(fds[0], length.data(), length.size(), 0);
        send(fds[0], kRequest.data(), kRequest.size(), 0);
        recv(fds[0], replyLength, sizeof replyLength, 0);
        benchmark::DoNotOptimize(recv(fds[0], reply, sizeof reply, 0));
    }
    // Must come before waitpid: the close is what ends the echo process.
    close(fds[0]);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RawSocketExchange);

}  // namespace

BENCHMARK_MAIN();
