// Standard output replaced by the write end of an operating-system pipe, put back afterwards.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class RedirectedStdout {
public:
    // With the read end closed at once when reader is false.
    explicit RedirectedStdout(bool reader);
    ~RedirectedStdout();
    RedirectedStdout(const RedirectedStdout&) = delete;
    RedirectedStdout& operator=(const RedirectedStdout&) = delete;

    // What has been written so far (the pipe holds far more than a test writes).
    std::string written();

private:
    struct Ends;
    std::unique_ptr<Ends> ends_;
};

}  // namespace testsupport
