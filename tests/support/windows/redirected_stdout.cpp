// Standard output on Windows is the process's standard handle: it is swapped for a pipe's write end.
#include "support/redirected_stdout.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "core/unique_resource.h"

namespace testsupport {

struct RedirectedStdout::Ends {
    HANDLE saved = nullptr;
    UniqueHandle read;
    UniqueHandle write;
};

RedirectedStdout::RedirectedStdout(bool reader) : ends_(std::make_unique<Ends>())
{
    ends_->saved = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_TRUE(CreatePipe(ends_->read.put(), ends_->write.put(), nullptr, 0));
    // Without a reader the pipe's read end is closed here, so later writes to standard output
    // fail.
    if (!reader)
        ends_->read.reset();
    SetStdHandle(STD_OUTPUT_HANDLE, ends_->write.get());
}

RedirectedStdout::~RedirectedStdout() { SetStdHandle(STD_OUTPUT_HANDLE, ends_->saved); }

std::string RedirectedStdout::written()
{
    char buffer[4096];
    DWORD count = 0;
    SetStdHandle(STD_OUTPUT_HANDLE, ends_->saved);
    // Closing the write end has to come before the read: with no writer left, ReadFile on an empty
    // pipe fails instead of blocking, and the result is an empty string. Standard output already
    // has its saved handle back, so it never names the closed one.
    ends_->write.reset();
    if (!ReadFile(ends_->read.get(), buffer, sizeof buffer, &count, nullptr))
        return std::string();
    return std::string(buffer, count);
}

}  // namespace testsupport
