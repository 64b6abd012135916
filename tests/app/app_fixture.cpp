#include "app_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/registry.h"

extern char** environ;

namespace apptest {

namespace fs = std::filesystem;

void setConfig(const wchar_t* name, const std::wstring& text)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false).set(name, text.c_str());
}

void setConfig(const wchar_t* name, DWORD value)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false).set(name, value);
}

void setInstallDir()
{
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVEL\\Installer\\TorvelCP", KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"INSTALLDIR", L"C:\\Panel");
}

PanelRoot::PanelRoot()
{
    fs::create_directories(fs::path(dir_.path()) / "admin" / "logs");
    setConfig(L"PRODUCT_ROOT_D", dir_.winPath());
    setConfig(L"Debug", DWORD{1});
}

std::wstring PanelRoot::logText() const
{
    std::wstring text;
    for (const auto& entry : fs::directory_iterator(fs::path(dir_.path()) / "admin" / "logs")) {
        const std::string bytes = readFile(entry.path().string());
        // UTF-16LE after its byte-order mark; the tests' texts stay in the basic plane.
        for (size_t at = 2; at + 1 < bytes.size(); at += 2)
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[at]) |
                                                static_cast<unsigned char>(bytes[at + 1]) << 8));
    }
    return text;
}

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

void writeProgram(const std::string& path, const std::string& content)
{
    writeFile(path, content);
    fs::permissions(path, fs::perms::owner_all);
}

unsigned refusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) { return fs::exists(path); }

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace apptest
