// Test entry point: every test process gets its own machine root on Linux,
// so nothing reads or writes the machine's own registry, pipes or files.
#include <gtest/gtest.h>

#include "support/machine_root.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testsupport::MachineRoot root;
    return RUN_ALL_TESTS();
}
