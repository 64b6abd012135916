// A reader that closed its end of standard output (a pager quit, `| head`) must not end the
// program: the write fails as on Windows, and the logger goes on with the next line.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/log_manager.h"
#include "core/unique_resource.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Standard output replaced by the write end of an operating-system pipe, put back afterwards.
class RedirectedStdout {
public:
    // With the read end closed at once when reader is false.
    explicit RedirectedStdout(bool reader)
    {
#ifdef _WIN32
        saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
        EXPECT_TRUE(CreatePipe(read_.put(), write_.put(), nullptr, 0));
        if (!reader)
            read_.reset();
        SetStdHandle(STD_OUTPUT_HANDLE, write_.get());
#else
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        read_ = ends[0];
        if (!reader) {
            ::close(read_);
            read_ = -1;
        }
#endif
    }
    ~RedirectedStdout()
    {
#ifdef _WIN32
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
#else
        dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        if (read_ >= 0)
            ::close(read_);
#endif
    }
    RedirectedStdout(const RedirectedStdout&) = delete;
    RedirectedStdout& operator=(const RedirectedStdout&) = delete;

    // What has been written so far (the pipe holds far more than a test writes).
    std::string written()
    {
        char buffer[4096];
#ifdef _WIN32
        DWORD count = 0;
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        write_.reset();
        if (!ReadFile(read_.get(), buffer, sizeof buffer, &count, nullptr))
            return std::string();
        return std::string(buffer, count);
#else
        dup2(saved_, STDOUT_FILENO);
        const ssize_t count = read(read_, buffer, sizeof buffer);
        return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
#endif
    }

private:
#ifdef _WIN32
    HANDLE saved_ = nullptr;
    UniqueHandle read_;
    UniqueHandle write_;
#else
    int saved_ = -1;
    int read_ = -1;
#endif
};

TEST(ClosedStdout, WriteFailsAndTheLoggerGoesOn)
{
    {
        RedirectedStdout closed(false);
        DWORD written = 0;
        SetLastError(0);
        EXPECT_FALSE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "lost", 4, &written, nullptr));
        const DWORD error = GetLastError();
        EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
        log(LogManager::Result, L"a line nobody reads");
        log(LogManager::Error, L"and another");
    }
    RedirectedStdout open(true);
    log(LogManager::Result, L"the line after");
    EXPECT_NE(open.written().find("the line after"), std::string::npos);
}

}  // namespace
