/*
 * Runs folder renames, the building of a command line and an outside program under a recording
 * tracer, and checks the spans they open. Each row pairs an operation with the span texts it must
 * produce. The operations are lambdas holding references to the work folder and the helper path;
 * they run only in the loop, once the source trees exist. The recorded events are turned into
 * strings and compared whole, so a missing or an unexpected tag fails the row.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "file_tree_fixture.h"
#include "platform/execute.h"
#include "platform/file_remove.h"
#include "platform/file_rename.h"
#include "platform/util_runner.h"
#include "process_fixture.h"
#include "support/recording_tracer.h"
#include "support/span_tags.h"

namespace {

using namespace treetest;

// A successful operation tags its span "if_error" when its body ran to its end, and not when it
// handed its result back from inside; each row names spans that must be among those opened.
TEST(PlatformSpans, SuccessIsTaggedOnlyWhereTheBodyRanToItsEnd)
{
    testsupport::MachineRoot root;
    WorkFolder work;
    const std::wstring helper = proctest::helperPath();
    const struct {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> spans;
    } cases[] = {
        {"rename in one move", [&] { RunTime::renameDir(work / L"one", work / L"moved", 0); }, {"renameDir 791 []:"}},
        {"rename by a rebuild into an existing folder",
         [&] { RunTime::renameDir(work / L"two", work / L"target", MOVEFILE_REPLACE_EXISTING); },
         {"renameDir 791 []: if_error=Unable to call RenameDir(" + narrow(work / L"two") + ", " +
              narrow(work / L"target") + ")",
          "recyclerPath 1055 []:"}},
        {"command line of a program",
         [&] { RunTime::Execute::commandLine(helper, L"out 1", L"", false, false); },
         {"RunTime::Execute::commandLine 580 [Making command line]:"}},
        {"outside program",
         [&] {
             // Starts at 1 so that the 0 expected below can only come from the call having stored
             // the exit code.
             DWORD code = 1;
             execExtUtil(helper, L"out 1", true, &code, L"", L"", false);
             EXPECT_EQ(code, 0u);
         },
         {"execExtUtil 166 []: if_error=Unable to call execExtUtil(" + narrow(helper) + ", out 1)",
          "execExtUtil 186 [Execute command]: if_error=Unabale to execute command: " + narrow(helper) + " out 1"}},
    };
    // Each rename has its own source, so no row depends on another. The target already holds a
    // file, which makes the second rename rebuild the folder instead of moving it once.
    writeTree(work / L"one", {L"a.txt"});
    writeTree(work / L"two", {L"a.txt"});
    writeTree(work / L"target", {L"b.txt"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so that spans of an earlier operation cannot satisfy a later
        // one.
        testsupport::RecordingTracer spans(true, nativePath(proctest::hostPath(BLANK_MODULE_PATH)));
        c.run();
        const std::vector<std::string> seen = testsupport::tagsBySpan(spans.events);
        // Only the listed spans are required; others may be opened too, and order does not matter.
        for (const std::string& span : c.spans)
            EXPECT_NE(std::find(seen.begin(), seen.end(), span), seen.end()) << span << "\nnot among:\n"
                                                                             << testing::PrintToString(seen);
    }
}

}  // namespace
