// Stands in for the panel's own programs in tests: the service wrapper (torvelstartup.exe) and,
// copied under their names, the panel utilities. It does what the file beside it says:
//
//   <program>.cfg, one setting a line:
//     record PATH    append one line per run: the arguments, tab-separated
//     stdout TEXT    print TEXT and a line feed on standard output
//     stderr TEXT    print TEXT and a line feed on standard error
//     echo           copy standard input to standard output
//     sleep MS       wait that long before ending
//     copy FROM TO   copy the file FROM to TO when FROM exists (what the program saw when it ran)
//     exit N         end with that code (0 without the line)
//
// Lines run in file order; a program without the file records nothing and ends with 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

std::string selfPath()
{
#ifdef _WIN32
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
#else
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    std::ifstream config(selfPath() + ".cfg");
    int code = 0;
    std::string line;
    while (std::getline(config, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "record") {
            std::ofstream record(value, std::ios::app | std::ios::binary);
            for (int i = 1; i < argc; ++i)
                record << (i > 1 ? "\t" : "") << argv[i];
            record << "\n";
        } else if (key == "stdout") {
            std::cout << value << std::endl;
        } else if (key == "stderr") {
            std::cerr << value << std::endl;
        } else if (key == "echo") {
            std::cout << std::cin.rdbuf() << std::flush;
        } else if (key == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
        } else if (key == "copy") {
            const size_t blank = value.find(' ');
            std::ifstream from(value.substr(0, blank), std::ios::binary);
            if (from && blank != std::string::npos)
                std::ofstream(value.substr(blank + 1), std::ios::binary) << from.rdbuf();
        } else if (key == "exit") {
            code = static_cast<int>(std::strtoul(value.c_str(), nullptr, 0));
        }
    }
    return code;
}
