// The test authorities' folder under Wine lives exactly as long as the test program that made it:
// one that dies midway leaves neither the folder nor its revocation-list server behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "https_receiver.h"
#include "support/child_process.h"
#include "support/machine_root.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDies[] = "TestAuthorities.GoOnceTheirTestProgramDied";

TEST(TestAuthorities, GoOnceTheirTestProgramDied)
{
    if (testsupport::isChildTest(kDies)) {
        // Made, reported with a copy of the trusted one, and then the program ends as a crash
        // would, without its static objects' destructors.
        const reporttest::Certificates& made = reporttest::certificates();
        const fs::path report = std::getenv("TORVEL_AUTHORITIES_REPORT");
        fs::copy_file("Z:" + made.trustedAuthority, fs::path(report).replace_extension(".pem"));
        std::ofstream(report) << fs::path("Z:" + made.trustedAuthority).parent_path().string();
        TerminateProcess(GetCurrentProcess(), 3);
    }
    testsupport::TempDir scratch;
    const fs::path report = fs::path(scratch.path()) / "authorities.txt";
    ASSERT_EQ(testsupport::runChildTest(kDies, {{"TORVEL_AUTHORITIES_REPORT", report.string()}}), 3);
    std::string folder;
    std::getline(std::ifstream(report), folder);
    ASSERT_FALSE(folder.empty());
    // The prefix forgets the dead program's authority, as the program itself would have.
    EXPECT_EQ(testsupport::runProgram(TRUST_ROOT_PATH, {"remove", fs::path(report).replace_extension(".pem").string()}),
              0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(folder)) << folder << " outlived the test program that made it";
}

}  // namespace
