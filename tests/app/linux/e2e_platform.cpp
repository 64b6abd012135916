// The end-to-end fixture's Linux side: the program runs natively in the machine root of winapi/,
// where the drive Z: is the Linux root, and PHP is Debian's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "../e2e_fixture.h"

extern char** environ;

namespace e2e {

// Each numeric directory in /proc is a process, and its exe link names the file that process runs.
// The comparison is plain text, so the executable must be given as the absolute path with its
// links resolved, or nothing matches.
std::vector<int> processesOf(const fs::path& executable)
{
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path() / "exe", error).string();
        // Linux appends " (deleted)" to the link's target once the program file is unlinked, so a
        // process that outlives its file is still found. An unreadable link, as when the process
        // ended after the listing, is skipped through the error code instead of throwing.
        if (!error && (target == executable.string() || target == executable.string() + " (deleted)"))
            found.push_back(std::stoi(name));
    }
    return found;
}

void endProcess(int processId) { kill(processId, SIGKILL); }

std::string windowsPath(const fs::path& path)
{
    // The path has to be absolute: /tmp/a/b.txt becomes Z:\tmp\a\b.txt, while a relative one would
    // follow the colon without a root.
    std::string text = "Z:" + path.string();
    for (char& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

std::string handlerFileName() { return "torvelstartuphandler"; }

fs::path phpEngine() { return fs::path(E2E_PHP_DIR) / "php.exe"; }

void installShell(const testsupport::MachineRoot& machine, const fs::path& standIn)
{
    const fs::path system = fs::path(machine.path()) / "drive_c" / "Windows" / "system32";
    fs::create_directories(system);
    fs::copy_file(standIn, system / "cmd.exe", fs::copy_options::overwrite_existing);
    // Replaces the whole mode with 0700, so the copy can be executed whatever mode the source file
    // had.
    fs::permissions(system / "cmd.exe", fs::perms::owner_all);
}

bool makeFileLink(const fs::path& link, const fs::path& target)
{
    std::error_code error;
    fs::create_symlink(target, link, error);
    return !error;
}

apptest::ProgramRun runAsService(const fs::path& program, const std::vector<std::string>& arguments,
                                 const std::string& reportUrl)
{
    std::vector<std::string> variables;
    // The lengths 10 and 25 are those of the two prefixes, the second with its equals sign. An
    // inherited report address has to go because the new one is appended below, and two entries of
    // one name would be ambiguous.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TORVEL_DB_", 10) != 0 && std::strncmp(*entry, "TORVEL_REPORT_UPDATE_URL=", 25) != 0)
            variables.emplace_back(*entry);
    variables.push_back("TORVEL_REPORT_UPDATE_URL=" + reportUrl);
    // These pointers lead into the strings of variables, which must not grow or change until the
    // spawn has returned.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // Output goes to files rather than pipes, so a child that writes a lot cannot block while the
    // parent waits for it. The folder has to outlive the reads at the end.
    testsupport::TempDir outputs;
    const std::string outPath = outputs.path() + "/out";
    const std::string errPath = outputs.path() + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copies = arguments;
    copies.insert(copies.begin(), program.string());
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so that value is what
    // strerror gets.
    const int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    apptest::ProgramRun run;
    if (spawnError != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawnError);
        return run;
    }
    int status = 0;
    // A child ended by a signal reports 128 plus its number, as a shell does: SIGKILL, 9, gives
    // 137.
    if (waitpid(pid, &status, 0) == pid)
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = apptest::readFile(outPath);
    run.err = apptest::readFile(errPath);
    return run;
}

}  // namespace e2e
