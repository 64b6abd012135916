// Plays the command interpreter starting PowerShell on a script, for the tests of the user scripts:
//
//   cmd /c powershell -File SCRIPT
//
// SCRIPT is read line by line; each line is one of these commands (all of them PowerShell too):
//   Write-Output TEXT         TEXT and a line end on standard output
//   Write-Error TEXT          TEXT and a line end on standard error
//   Add-Content FILE TEXT     TEXT and a line end appended to FILE (relative to the working directory)
//   Copy-Item FROM TO         the file FROM copied to TO, when FROM exists
//   exit N                    end with exit code N
// Any other line is ignored. Without an exit command the code is 0; a missing script gives 1, as
// PowerShell does. Any other command line gives 2.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The Linux build maps the drive Z: to the root; elsewhere the path is used as it comes.
std::string localPath(std::string path)
{
#ifndef _WIN32
    if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':')
        path = path.substr(2);
    for (char& c : path)
        if (c == '\\')
            c = '/';
#endif
    return path;
}

// The word before the first blank, and the rest after it.
std::pair<std::string, std::string> firstWord(const std::string& line)
{
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return {line, std::string()};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || std::string(argv[1]) != "/c" || std::string(argv[2]) != "powershell" ||
        std::string(argv[3]) != "-File") {
        std::fputs("usage: cmd /c powershell -File SCRIPT\n", stderr);
        return 2;
    }
    std::ifstream script(localPath(argv[4]));
    if (!script) {
        std::fprintf(stderr, "The argument '%s' to the -File parameter does not exist.\n", argv[4]);
        return 1;
    }
    std::string line;
    while (std::getline(script, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto [command, rest] = firstWord(line);
        if (command == "Write-Output") {
            std::printf("%s\n", rest.c_str());
        } else if (command == "Write-Error") {
            std::fprintf(stderr, "%s\n", rest.c_str());
        } else if (command == "Add-Content") {
            const auto [file, text] = firstWord(rest);
            std::ofstream(localPath(file), std::ios::app) << text << "\n";
        } else if (command == "Copy-Item") {
            const auto [from, to] = firstWord(rest);
            std::ifstream source(localPath(from), std::ios::binary);
            if (source)
                std::ofstream(localPath(to), std::ios::binary) << source.rdbuf();
        } else if (command == "exit") {
            std::fflush(stdout);
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
