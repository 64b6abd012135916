/*
 * Starts programs from paths of its own and checks which modules VProcess lists for them and which
 * processes it ends. Running places and starts a program and stops it when destroyed; modulesOf
 * then waits until its modules can be read, which has to come before a kill or a list is judged.
 * Names carry a random tag, because a kill by file name is not tied to the test's folder. For the
 * rule that the caller survives, a copy of this test program runs twice, as sleeper and as killer,
 * with an environment variable and a test filter choosing the role.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "file_tree_fixture.h"
#include "platform/process_modules.h"
#include "support/checks.h"

namespace {

using namespace treetest;
using testsupport::thrown;

// Places the program at the path (a link where the file system allows one, else a copy).
void placeProgram(const std::wstring& program, const std::wstring& path)
{
    std::filesystem::create_directories(nativePath(path).parent_path());
    std::error_code error;
    // The overload with an error code does not throw, so a refused link leads on to the copy.
    std::filesystem::create_hard_link(nativePath(program), nativePath(path), error);
    if (error)
        std::filesystem::copy_file(nativePath(program), nativePath(path));
}

// A program running from a path of the test's choice until it is stopped.
class Running {
public:
    // Places the helper only where no file exists yet, so a test can put another program at the
    // path first and have that one run.
    explicit Running(const std::wstring& path, std::vector<std::string> arguments = {"sleep", "60000"})
    {
        if (!exists(path))
            placeProgram(proctest::helperPath(), path);
        program_ = testsupport::startProgram(narrow(nativePath(path).wstring()), arguments);
        EXPECT_NE(program_.process, 0) << narrow(path);
        // The right to synchronize is all that waiting needs.
        process_.reset(OpenProcess(SYNCHRONIZE, FALSE, program_.processId));
    }
    ~Running()
    {
        process_.reset();
        testsupport::stopProgram(program_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    DWORD pid() const { return program_.processId; }
    // With 0 milliseconds this only asks whether the process has ended by now.
    bool endsWithin(DWORD milliseconds) const
    {
        return WaitForSingleObject(process_.get(), milliseconds) == WAIT_OBJECT_0;
    }

private:
    testsupport::RunningProgram program_;
    UniqueHandle process_;
};

// A process's module list is read once it has loaded them.
std::list<std::wstring> modulesOf(DWORD pid)
{
    // Tries up to 100 times with 20 ms between, about two seconds. More than one module means that
    // loading has got past the program itself; errors from a process still too young to read are
    // swallowed. When time runs out, the result of the last try is returned and no failure is
    // reported, so the caller's own checks decide.
    std::list<std::wstring> modules;
    for (int i = 0; i < 100; ++i) {
        // GetModuleNames appends, so what an earlier try found has to go first.
        modules.clear();
        try {
            VProcess::GetModuleNames(pid, modules);
            if (modules.size() > 1)
                break;
        } catch (const vexception&) {
        }
        Sleep(20);
    }
    return modules;
}

class ProcessModules : public ::testing::Test {
protected:
    std::wstring unique(const std::wstring& stem) const { return stem + L"-" + std::to_wstring(tag_); }

    // Declared before work_, so the machine exists before a folder is made on it and outlives that
    // folder.
    testsupport::MachineRoot root_;
    WorkFolder work_;
    unsigned tag_ = std::random_device()();
};

TEST_F(ProcessModules, ListStartsWithTheProgramAndKeepsWhatTheCallerHad)
{
    const std::wstring program = work_ / unique(L"lister") + L".exe";
    Running running(program);
    // Called only to wait; the list it returns is not needed.
    modulesOf(running.pid());

    std::list<std::wstring> modules{L"kept"};
    VProcess::GetModuleNames(running.pid(), modules);
    // One entry was there before, so more than two means the program and at least one further
    // module.
    ASSERT_GT(modules.size(), 2u);
    EXPECT_EQ(modules.front(), L"kept");
    EXPECT_TRUE(RunTime::striequal(*std::next(modules.begin()), program)) << narrow(*std::next(modules.begin()));
}

TEST_F(ProcessModules, ProcessThatIsGoneCannotBeRead)
{
    testsupport::RunningProgram ended =
        testsupport::startProgram(narrow(nativePath(proctest::helperPath()).wstring()), {"exit", "0"});
    // The id is copied out before waitProgram gets the object.
    const DWORD pid = ended.processId;
    testsupport::waitProgram(ended);
    std::list<std::wstring> modules;
    const auto error = thrown<vexception>([&] { VProcess::GetModuleNames(pid, modules); });
    ASSERT_TRUE(error);
    // Refused at the open, or (where the system keeps an ended process's object a while) at its modules.
    const auto& point = error->trace.front();
    // Tied to the exact places in the source that throw, so moving those means changing this check
    // too.
    EXPECT_TRUE((point.function == "VProcess::GetModuleNames" && point.line == 106) ||
                (point.function == "VProcess::GetModules" && point.line == 91))
        << point.function << " line " << point.line;
    EXPECT_TRUE(modules.empty());
}

// The processes of an executable end, in any letter case; matching by file name looks at the
// module's own name, never at the directories above it.
TEST_F(ProcessModules, KillEndsEveryProcessOfTheNameAndNoOther)
{
    struct Case {
        const wchar_t* folder;
        bool fullPath;
        bool oneEnds, twoEnds;
    };
    // By full path only the copy in folder one may end; by file name the copies in one and two
    // both do.
    const Case cases[] = {{L"full", true, true, false}, {L"name", false, true, true}};
    const std::wstring victim = unique(L"victim") + L".exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullPath ? "full path" : "file name");
        const std::wstring folder = work_ / c.folder;
        Running one(folder + L"\\one\\" + victim);
        Running two(folder + L"\\two\\" + victim);
        // Here the victim's name is a directory and the module is helper.exe, so a search through
        // the whole path would wrongly match it.
        Running underAFolderOfThatName(folder + L"\\" + victim + L"\\helper.exe");
        Running other(folder + L"\\one\\" + unique(L"other") + L".exe");
        for (const Running* running : {&one, &two, &underAFolderOfThatName, &other})
            modulesOf(running->pid());

        std::wstring name = c.fullPath ? folder + L"\\one\\" + victim : victim;
        // Upper case differs from the names on disk, so only a match that ignores case finds them.
        name = RunTime::toUpper(name);
        VProcess::KillProcess(name, c.fullPath);

        EXPECT_EQ(one.endsWithin(10000), c.oneEnds);
        // Waits up to ten seconds only where an end is expected; a process that should survive is
        // just looked at once.
        EXPECT_EQ(two.endsWithin(c.twoEnds ? 10000 : 0), c.twoEnds);
        EXPECT_FALSE(underAFolderOfThatName.endsWithin(0));
        EXPECT_FALSE(other.endsWithin(0));
    }
}

// This test program in Windows form (the Windows build has it so already).
std::wstring selfWindowsPath()
{
    // A colon as second character marks a drive letter, and the path is only widened. Otherwise
    // /b/t becomes Z:\b\t.
    const std::string self = testsupport::selfPath();
    if (self.size() > 1 && self[1] == ':')
        return std::wstring(self.begin(), self.end());
    return proctest::hostPath(self);
}

const char kSleeper[] = "ProcessModulesChild.SleepsUntilEnded";
const char kKiller[] = "ProcessModulesChild.KillsItsOwnProgramAndLives";

TEST(ProcessModulesChild, SleepsUntilEnded)
{
    // Without the variable this would hold up every ordinary run of the tests for a minute.
    if (!testsupport::isChildTest(kSleeper))
        GTEST_SKIP() << "runs as a child of the kill tests";
    Sleep(60000);
}

TEST(ProcessModulesChild, KillsItsOwnProgramAndLives)
{
    if (!testsupport::isChildTest(kKiller))
        GTEST_SKIP() << "runs as a child of the kill tests";
    // The check is that this call returns: had it ended its own process, the parent would not see
    // exit code 0.
    VProcess::KillProcess(moduleName(nullptr), true);
}

TEST_F(ProcessModules, KillNeverEndsTheCaller)
{
    // A copy of this program of its own, so that no other run of it is touched.
    const std::wstring self = selfWindowsPath();
    const std::wstring program = work_ / unique(L"self") + L"\\" + VFileName::fileName(self);
    placeProgram(self, program);
    // Set only around the start, so that the sleeper inherits it and the variable is gone again
    // before the killer is run.
    testsupport::setVariable("TORVEL_TEST_CHILD", kSleeper);
    Running sleeper(program, {std::string("--gtest_filter=") + kSleeper});
    testsupport::setVariable("TORVEL_TEST_CHILD", nullptr);
    modulesOf(sleeper.pid());

    EXPECT_EQ(testsupport::runChildTestOf(narrow(nativePath(program).wstring()), kKiller), 0);
    // Shows that the kill did reach a process of this program; without it, a kill that did nothing
    // would pass as well. The sleeper would last 60 seconds by itself, far beyond this wait.
    EXPECT_TRUE(sleeper.endsWithin(10000));
}

}  // namespace
