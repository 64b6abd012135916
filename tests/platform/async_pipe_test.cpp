#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "core/unique_resource.h"
#include "platform/execute.h"

namespace {

using RunTime::Overlapped;

TEST(AsyncPipe, OneStreamAloneIsReadToItsEnd)
{
    Overlapped overlapped, unused;
    UniqueHandle serverEnd, clientEnd;
    RunTime::createAsyncPipe(serverEnd, clientEnd, nullptr, 0, overlapped);
    ASSERT_TRUE(serverEnd && clientEnd);

    // A second pipe made at once is a different pipe.
    Overlapped otherOverlapped;
    UniqueHandle otherServerEnd, otherClientEnd;
    RunTime::createAsyncPipe(otherServerEnd, otherClientEnd, nullptr, 0, otherOverlapped);

    // A pipe of the system's default size may take a write only while it is read: write aside.
    const std::string data(3000, 'x');
    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(clientEnd.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        clientEnd.reset();
    });
    std::thread otherWriter([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(otherClientEnd.get(), "y", 1, &written, nullptr));
    });
    std::string out, err = "stale";
    EXPECT_TRUE(RunTime::asyncReadTaskOutput(out, err, serverEnd.get(), overlapped, INVALID_HANDLE_VALUE, unused,
                                             nullptr, 5000, 1u << 20));
    writer.join();
    EXPECT_EQ(out, data);
    EXPECT_EQ(err, "");

    // The other pipe still holds its own byte, and its writer is open: the time runs out.
    std::string otherOut, otherErr;
    EXPECT_FALSE(RunTime::asyncReadTaskOutput(otherOut, otherErr, otherServerEnd.get(), otherOverlapped, nullptr,
                                              unused, nullptr, 300, 1u << 20));
    EXPECT_EQ(otherOut, "y");
    otherWriter.join();
}

TEST(AsyncPipe, NoPipesHaveEndedAlready)
{
    Overlapped a, b;
    std::string out, err;
    EXPECT_TRUE(RunTime::asyncReadTaskOutput(out, err, nullptr, a, INVALID_HANDLE_VALUE, b, nullptr, 0, 0));
}

}  // namespace
