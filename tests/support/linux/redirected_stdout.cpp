// Standard output of the Linux build is descriptor 1: it is swapped for a pipe's write end.
#include "support/redirected_stdout.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

namespace testsupport {

struct RedirectedStdout::Ends {
    int saved = -1;
    int read = -1;
};

RedirectedStdout::RedirectedStdout(bool reader) : ends_(std::make_unique<Ends>())
{
    // Text still buffered belongs to the old output; unflushed, it would end up in the pipe.
    fflush(stdout);
    ends_->saved = dup(STDOUT_FILENO);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    ends_->read = ends[0];
    // With no read end left open, writes to standard output fail as on a broken pipe.
    if (!reader) {
        ::close(ends_->read);
        ends_->read = -1;
    }
}

RedirectedStdout::~RedirectedStdout()
{
    dup2(ends_->saved, STDOUT_FILENO);
    ::close(ends_->saved);
    if (ends_->read >= 0)
        ::close(ends_->read);
}

std::string RedirectedStdout::written()
{
    char buffer[4096];
    // Putting the old output back closes this process's last write end, so the read below meets
    // the end of the pipe instead of blocking when nothing was written.
    dup2(ends_->saved, STDOUT_FILENO);
    const ssize_t count = ::read(ends_->read, buffer, sizeof buffer);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
}

}  // namespace testsupport
