// The threads of the substitute's pipes: a name's acceptor and an end's worker run on the system
// threads that CreateThread keeps, so that pipes opened one after another do not each start one.
// Every new system thread takes a new thread id, and once the kernel hands ids out again the leak
// check (which knows threads by id and keeps those it saw end) skips the stack of the thread that
// got an old id: the fuzz targets, which open a pipe per input, then report false leaks.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/strings.h"
#include "core/unique_resource.h"

namespace {

std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// Serves a new name (its acceptor runs) with a read queued on a new client end (its worker runs),
// then closes both. Returns the threads of the process while the pipe worked.
std::set<std::string> threadsWhileAPipeWorks()
{
    const std::wstring name = L"\\\\.\\pipe\\torvel-threads-" + RunTime::uniqueName(true);
    UniqueHandle server(
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    UniqueHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_TRUE(server && client);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED read{};
    read.hEvent = event.get();
    char buffer[16];
    EXPECT_FALSE(ReadFile(client.get(), buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    const std::set<std::string> threads = threadIds();

    DWORD count = 0;
    EXPECT_TRUE(WriteFile(server.get(), "reply", 5, &count, nullptr));
    EXPECT_TRUE(GetOverlappedResult(client.get(), &read, &count, TRUE));
    EXPECT_EQ(count, 5u);
    return threads;
}

TEST(PipeThreads, LaterPipesRunOnTheThreadsOfTheFirst)
{
    const std::set<std::string> first = threadsWhileAPipeWorks();
    for (int round = 1; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::set<std::string> later = threadsWhileAPipeWorks();
        EXPECT_TRUE(std::includes(first.begin(), first.end(), later.begin(), later.end()))
            << "a pipe started a system thread of its own";
    }
}

}  // namespace
