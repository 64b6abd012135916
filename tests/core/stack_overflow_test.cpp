// A stack that runs out inside an operation frame: the process writes its dump, logs the fault
// and ends with the overflow's code, on whichever thread it happened; it never spins.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "core/operation.h"
#include "crash_fixture.h"
#include "support/child_process.h"
#include "support/log_fixture.h"
#include "support/machine_root.h"

namespace {

namespace fs = std::filesystem;

// Each level keeps a block of its own on the stack and uses the deeper level's result, so the
// compiler can turn the recursion into neither a loop nor a tail call. The end the compiler
// cannot rule out is never reached.
volatile int g_depthLimit = -1;

__attribute__((noinline)) int recurse(int depth)
{
    volatile char block[512];
    block[0] = static_cast<char>(depth);
    if (depth == g_depthLimit)
        return 0;
    return recurse(depth + 1) + block[0];
}

const operation::Site kSite = OPERATION_SITE("StackOverflow::recurse", 10, 20);

void recurseInFrame()
{
    crashtest::dieQuietly();
    operation::rethrow(
        kSite, [] { return recurse(0); }, L"Unable to recurse");
}

TEST(StackOverflowChild, MainThread)
{
    if (!testsupport::isChildTest("StackOverflowChild.MainThread"))
        GTEST_SKIP() << "runs as a child of the stack overflow tests";
    recurseInFrame();
}

TEST(StackOverflowChild, WorkerThread)
{
    if (!testsupport::isChildTest("StackOverflowChild.WorkerThread"))
        GTEST_SKIP() << "runs as a child of the stack overflow tests";
    std::thread(recurseInFrame).join();
}

// The overflow's code as the parent sees it: Linux keeps the low byte of an exit code.
int overflowExit()
{
#ifdef _WIN32
    return static_cast<int>(EXCEPTION_STACK_OVERFLOW);
#else
    return static_cast<int>(EXCEPTION_STACK_OVERFLOW & 0xFF);
#endif
}

std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path());
    return files;
}

// Every line the panel's log files hold.
std::wstring allLogText(const logtest::PanelRoot& panel)
{
    std::wstring text;
    for (const fs::path& file : filesIn(panel.logFolder())) {
        std::string bytes = logtest::readBytes(file);
        if (bytes.compare(0, 2, "\xFF\xFE") == 0)
            bytes.erase(0, 2);
        text += logtest::fromUtf16le(bytes);
    }
    return text;
}

TEST(StackOverflow, EndsTheProcessWithItsCodeAfterDumpAndLog)
{
    struct Case {
        const char* child;
        bool dumps;
    };
    // Dumps on the main thread only: a full dump takes Wine many seconds.
    const Case cases[] = {
        {"StackOverflowChild.MainThread", true},
        {"StackOverflowChild.WorkerThread", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        logtest::PanelRoot panel;
        const std::wstring dumps = panel.winPath() + L"\\dumps";
        if (c.dumps)
            panel.config.setString(L"CrashDumpsLocation", dumps);
        else
            panel.config.setDword(L"CrashDumpsEnabled", 0);

        EXPECT_EQ(overflowExit(), crashtest::runFaultChild(c.child));

        const std::wstring log = allLogText(panel);
        EXPECT_NE(std::wstring::npos, log.find(L"C structured exception: 0xc00000fd (stack overflow)"))
            << logtest::narrow(log);
        const auto files = filesIn(panel.logFolder().parent_path().parent_path() / "dumps");
        if (c.dumps) {
            ASSERT_EQ(1u, files.size());
            EXPECT_EQ(EXCEPTION_STACK_OVERFLOW, crashtest::dumpedCode(files[0]));
        } else {
            EXPECT_TRUE(files.empty());
        }
    }
}

}  // namespace
