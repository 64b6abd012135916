#pragma once

#include <cstdint>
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

// A program a test runs beside itself, such as a test peer from tools/.
struct RunningProgram {
    intptr_t process = 0;  // process handle on Windows, process id elsewhere; 0 when none runs
    unsigned long processId = 0;
};

// Starts the program with the arguments, never through a shell; process 0 when it cannot start.
// The program inherits the environment, WINAPI_ROOT included.
RunningProgram startProgram(const std::string& path, const std::vector<std::string>& arguments);
// Ends the program when it still runs, waits for it and forgets it.
void stopProgram(RunningProgram& program);
// Waits until the program ends by itself and forgets it; its exit code, or -1.
int waitProgram(RunningProgram& program);

}  // namespace testsupport
