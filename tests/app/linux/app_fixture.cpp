// The handler tests' Linux side: the program runs natively in the machine root of winapi/, whose
// event log is a file there; PHP is Debian's.
#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "../app_fixture.h"

extern char** environ;

namespace apptest {

namespace fs = std::filesystem;

std::string eventLogText()
{
    const char* root = std::getenv("WINAPI_ROOT");
    const std::string path = std::string(root ? root : "") + "/eventlog.log";
    return fileExists(path) ? readFile(path) : std::string();
}

ProgramRun runProgramCaptured(const std::string& path, const std::vector<std::string>& arguments)
{
    testsupport::TempDir outputs;
    const std::string outPath = outputs.path() + "/out";
    const std::string errPath = outputs.path() + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copies = arguments;
    copies.insert(copies.begin(), path);
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0)
        throw std::runtime_error("cannot start " + path);
    ProgramRun run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid)
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// PHP is handed Windows paths, which on Linux name the root through the drive Z:.
void installPhpEngine(const std::string& panelRoot)
{
    fs::create_directories(fs::path(panelRoot) / "admin" / "engine");
    writeProgram((fs::path(panelRoot) / "admin" / "engine" / "php.exe").string(), R"(#!/bin/sh
for a do
  shift
  case $a in Z:*) a=$(printf '%s' "${a#Z:}" | tr '\\' '/') ;; esac
  set -- "$@" "$a"
done
exec /usr/bin/php "$@"
)");
}

}  // namespace apptest
