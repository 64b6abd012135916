/*
 * Runs programs to their end for tests, above all the test program itself with a filter that
 * selects one test. The child-test calls all end in runProgram, and environment variables carry
 * the arrangement across: TORVEL_TEST_CHILD names the test whose body the child runs, and
 * TORVEL_TEST_CHILD_SKIP_FILE names the file from which the parent reads a skip reason. Starting,
 * waiting and changing variables are left to each platform's own functions.
 */
#include "support/child_process.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <windows.h>

#include <gtest/gtest.h>

#include "core/unique_resource.h"
#include "support/checks.h"
#include "support/machine_root.h"

namespace testsupport {

int runProgram(const std::string& path, const std::vector<std::string>& arguments, const Variables& variables)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> previous;
    for (const auto& [name, value] : variables) {
        previous.emplace_back(name, getVariable(name));
        setVariable(name.c_str(), value.c_str());
    }
    RunningProgram program = startProgram(path, arguments);
    const int code = waitProgram(program);
    // Backwards, because a name given twice is saved twice: if it was unset and then became 1 and
    // 2, the second save holds 1 and the first holds nothing, which has to be put back last.
    for (auto it = previous.rbegin(); it != previous.rend(); ++it)
        setVariable(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    return code;
}

int runSelf(const std::vector<std::string>& arguments) { return runProgram(selfPath(), arguments); }

int runChildTestOf(const std::string& program, const std::string& testFullName, const Variables& variables)
{
    Variables all = variables;
    all.emplace_back("TORVEL_TEST_CHILD", testFullName);
    return runProgram(program, {"--gtest_filter=" + testFullName}, all);
}

int runChildTest(const std::string& testFullName, const Variables& variables)
{
    return runChildTestOf(selfPath(), testFullName, variables);
}

ChildOutcome runChildTestOutcome(const std::string& testFullName, const Variables& variables)
{
    const TempDir dir;
    const std::string skipFile = dir.path() + "/skipped";
    Variables all = variables;
    all.emplace_back("TORVEL_TEST_CHILD_SKIP_FILE", skipFile);
    ChildOutcome outcome;
    outcome.exitCode = runChildTest(testFullName, all);
    std::ifstream in(skipFile, std::ios::binary);
    // The file's existence marks the skip, so an empty reason still counts as one; without the
    // file, skipped stays unset.
    if (in)
        outcome.skipped = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return outcome;
}

bool isChildTest(const std::string& testFullName)
{
    const char* value = std::getenv("TORVEL_TEST_CHILD");
    return value && testFullName == value;
}

bool waitUntilHeld(const std::wstring& path)
{
    for (int i = 0; i < 400; ++i) {
        UniqueHandle probe(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (probe.get() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
            return true;
        // Closed before the sleep, since a probe that shares nothing would keep the awaited holder
        // out all that time.
        probe.reset();
        Sleep(25);
    }
    return false;
}

Holder::Holder(const std::string& program, const std::vector<std::string>& arguments, const std::wstring& path)
    : program_(startProgram(program, arguments))
{
    if (!waitUntilHeld(path))
        ADD_FAILURE() << "the holder did not open " << narrow(path);
}

}  // namespace testsupport
