#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Environment variables as name and value.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Sets an environment variable of this process, which a child inherits; nullptr removes it.
void setVariable(const char* name, const char* value);
// The variable as a child would inherit it; nothing when it is not set.
std::optional<std::string> getVariable(const std::string& name);

// Runs the program with the arguments and, for its lifetime, the extra environment variables
// (this process's values are put back afterwards); its exit code, or -1 when it could not start.
int runProgram(const std::string& path, const std::vector<std::string>& arguments, const Variables& variables = {});

// Runs the current test program again with the given arguments (for example a gtest filter
// that selects a child-only test) and returns its exit code, or -1 when it could not start.
// The child inherits the environment, WINAPI_ROOT included.
int runSelf(const std::vector<std::string>& arguments);

// Runs a test in a child process: the child's body runs only when the environment variable
// TORVEL_TEST_CHILD names that test, so the parent test drives and checks it.
int runChildTest(const std::string& testFullName, const Variables& variables = {});
// The same with another program, such as a copy of this one elsewhere.
int runChildTestOf(const std::string& program, const std::string& testFullName, const Variables& variables = {});
bool isChildTest(const std::string& testFullName);

// What became of a child test: its exit code, and the reason it gave when it skipped.
struct ChildOutcome {
    int exitCode = -1;
    std::optional<std::string> skipped;
};
// Runs the test in a child as runChildTest does, and tells a skip from a pass: gtest ends both
// with 0.
ChildOutcome runChildTestOutcome(const std::string& testFullName, const Variables& variables = {});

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
// The exit code of a program that has ended by now, which is then forgotten; nothing while it runs
// or when none runs.
std::optional<int> endedProgram(RunningProgram& program);

// Waits until some process holds the file open: true once an exclusive open of it is refused with
// a sharing violation, false after about ten seconds. A holder that opens the file while such a
// probe is open gets the sharing violation itself, so holders try their open again on it.
bool waitUntilHeld(const std::wstring& path);

// A program that holds a file open for the holder's lifetime: started with the arguments, waited
// for until the file shows as held, and ended with the holder.
class Holder {
public:
    Holder(const std::string& program, const std::vector<std::string>& arguments, const std::wstring& path);
    ~Holder() { stopProgram(program_); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    unsigned long pid() const { return program_.processId; }

private:
    RunningProgram program_;
};

}  // namespace testsupport
