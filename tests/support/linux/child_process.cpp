// Child processes are spawned directly and known by their process ids.
#include "support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

RunningProgram startProgram(const std::string& path, const std::vector<std::string>& arguments)
{
    RunningProgram program;
    std::vector<std::string> copies = arguments;
    // The path becomes argument zero. It goes in before the loop below takes pointers into these
    // strings, because a later insertion could move them.
    copies.insert(copies.begin(), path);
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    if (int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ)) {
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(error));
        return program;
    }
    program.process = pid;
    program.processId = static_cast<unsigned long>(pid);
    return program;
}

void stopProgram(RunningProgram& program)
{
    if (program.process == 0)
        return;
    const auto pid = static_cast<pid_t>(program.process);
    kill(pid, SIGKILL);
    int status = 0;
    // The wait collects the killed child, which would otherwise stay as a zombie. A child that
    // ended earlier keeps its id until this wait, so the kill above cannot hit a stranger.
    waitpid(pid, &status, 0);
    program = RunningProgram{};
}

int waitProgram(RunningProgram& program)
{
    if (program.process == 0)
        return -1;
    int code = -1;
    int status = 0;
    // A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
    if (waitpid(static_cast<pid_t>(program.process), &status, 0) > 0)
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    program = RunningProgram{};
    return code;
}

std::optional<int> endedProgram(RunningProgram& program)
{
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; the program is then kept, so a later
    // call can ask again.
    if (program.process == 0 || waitpid(static_cast<pid_t>(program.process), &status, WNOHANG) <= 0)
        return std::nullopt;
    program = RunningProgram{};
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void setVariable(const char* name, const char* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

std::optional<std::string> getVariable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace testsupport
