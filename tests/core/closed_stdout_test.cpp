// A reader that closed its end of standard output (a pager quit, `| head`) must not end the
// program: the write fails as on Windows, and the logger goes on with the next line.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/log_manager.h"
#include "support/redirected_stdout.h"

namespace {

using testsupport::RedirectedStdout;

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
