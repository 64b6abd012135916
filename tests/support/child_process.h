#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs the current test program again with the given arguments (for example a gtest filter
// that selects a child-only test) and returns its exit code, or -1 when it could not start.
// The child inherits the environment, WINAPI_ROOT included.
int runSelf(const std::vector<std::string>& arguments);

// Runs a test in a child process: the child's body runs only when the environment variable
// TORVEL_TEST_CHILD names that test, so the parent test drives and checks it.
int runChildTest(const std::string& testFullName);
bool isChildTest(const std::string& testFullName);

}  // namespace testsupport
