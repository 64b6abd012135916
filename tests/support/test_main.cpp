// Test entry point: every test process gets its own machine root on Linux,
// so nothing reads or writes the machine's own registry, pipes or files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/machine_root.h"

namespace {

// In a child test, writes the reason of a skip to the file its parent named: gtest ends a skipped
// test and a passed one alike with 0.
class SkipReporter : public testing::EmptyTestEventListener {
public:
    explicit SkipReporter(const char* path) : path_(path) {}

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.skipped())
            std::ofstream(path_, std::ios::binary) << result.message();
    }

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A child test process shares its parent's machine root.
    if (std::getenv("TORVEL_TEST_CHILD")) {
        if (const char* skipFile = std::getenv("TORVEL_TEST_CHILD_SKIP_FILE"))
            testing::UnitTest::GetInstance()->listeners().Append(new SkipReporter(skipFile));
        return RUN_ALL_TESTS();
    }
    testsupport::MachineRoot root;
    return RUN_ALL_TESTS();
}
