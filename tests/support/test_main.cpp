// Test entry point: every test process gets its own machine root on Linux,
// so nothing reads or writes the machine's own registry, pipes or files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/machine_root.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A child test process shares its parent's machine root.
    if (std::getenv("TORVEL_TEST_CHILD"))
        return RUN_ALL_TESTS();
    testsupport::MachineRoot root;
    return RUN_ALL_TESTS();
}
