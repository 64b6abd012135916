// The channel reading a reply: a pipe server in this process answers every request with the
// input, as the two messages a reply travels in (its first byte tells how long the first one
// is), and closes the connection. A refused reply is a vexception; anything else that leaves the query, and anything
// the sanitizers or the fuzzer see, is a fault.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>
#include <windows.h>

#include "core/exception.h"
#include "core/unique_resource.h"
#include "svcclient/channel.h"
#include "svcclient/pipe.h"

namespace {

std::mutex g_lock;
std::string g_first;   // the reply's first message
std::string g_second;  // the rest, as a second message when there is any
std::wstring g_name;   // the pipe's name after "\\.\pipe\"

constexpr GUID kMethod = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

bool writeMessage(HANDLE pipe, const std::string& message)
{
    DWORD count = 0;
    return WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &count, nullptr) != FALSE;
}

// Answers one request and goes, so that a reply shorter than it says ends in a broken pipe
// rather than in a wait for the rest.
void serveConnection(UniqueHandle owner)
{
    const HANDLE pipe = owner.get();
    char buffer[64 * 1024];
    DWORD count = 0;
    if (ReadFile(pipe, buffer, 4, &count, nullptr) && ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
        std::string first, second;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            first = g_first;
            second = g_second;
        }
        if (writeMessage(pipe, first) && !second.empty())
            writeMessage(pipe, second);
    }
}

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_serverDone{false};
std::thread g_server;

std::wstring pipePath() { return L"\\\\.\\pipe\\" + g_name; }

UniqueHandle createInstance(const std::wstring& path)
{
    UniqueHandle pipe(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                       64 * 1024, 64 * 1024, 0, nullptr));
    if (pipe.get() == INVALID_HANDLE_VALUE)
        std::abort();
    return pipe;
}

// Queries come one at a time, so this thread answers each itself: a thread per connection would
// make the process start a thread per input. The next instance listens before the current one
// answers, so the name stays served from one query to the next and is never set up again.
void serve()
{
    const std::wstring path = pipePath();
    UniqueHandle listening = createInstance(path);
    while (!g_stopping) {
        const bool connected = ConnectNamedPipe(listening.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        UniqueHandle connection = std::exchange(listening, createInstance(path));
        if (connected && !g_stopping)
            serveConnection(std::move(connection));
    }
    g_serverDone = true;
}

// Every thread of the target ends before the process does, so that nothing it holds is left for
// the leak check at exit.
void stopServer()
{
    g_stopping = true;
    const std::wstring path = pipePath();
    // The server may be waiting for a client: one that connects and goes wakes it.
    while (!g_serverDone) {
        if (WaitNamedPipeW(path.c_str(), 100))
            UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    g_server.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A machine of its own: the registry the channel reads and the pipes it opens.
    char root[] = "/tmp/torvel-fuzz-XXXXXX";
    if (!mkdtemp(root))
        std::abort();
    setenv("WINAPI_ROOT", root, 1);
    g_name = L"torvel_fuzz_channel_" + std::to_wstring(getpid());
    Con::setConnectPause([](DWORD) { Sleep(1); });
    g_server = std::thread(serve);
    std::atexit(stopServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t firstSize = std::min<size_t>(data[0], size - 1);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_first.assign(reinterpret_cast<const char*>(data + 1), firstSize);
        g_second.assign(reinterpret_cast<const char*>(data + 1 + firstSize), size - 1 - firstSize);
    }
    try {
        vpipechannel::client channel(L"SOFTWARE\\Torvel Fuzz", g_name, false);
        vserializer arguments;
        arguments.writeString(L"argument");
        channel.queryString(kMethod, arguments);
    } catch (const vexception&) {
    }
    return 0;
}
