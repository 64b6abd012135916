// Stands in for the panel's own programs in tests: the service wrapper (torvelstartup.exe) and,
// copied under their names, the panel utilities. It does what the file beside it says:
//
//   <program>.cfg, one setting a line:
//     record PATH    append one line per run: the arguments, tab-separated
//     stdout TEXT    print TEXT and a line feed on standard output
//     stderr TEXT    print TEXT and a line feed on standard error
//     raw TEXT       print TEXT on standard output as it stands, without a line feed
//     arguments ENC  print the arguments, tab-separated, and a line feed on standard output in
//                    the encoding ENC: utf8, ansi or oem (that code page) or utf16 (UTF-16LE)
//     echo           copy standard input to standard output
//     sleep MS       wait that long before ending
//     copy FROM TO   copy the file FROM to TO when FROM exists (what the program saw when it ran)
//     exit N         end with that code (0 without the line)
//
// Lines run in file order; a program without the file records nothing and ends with 0.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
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

std::string inCodePage(const std::wstring& text, UINT codePage)
{
    if (text.empty())
        return std::string();
    const int length = static_cast<int>(text.size());
    std::string bytes(
        static_cast<size_t>(WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr)), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), length, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                        nullptr);
    return bytes;
}

// The arguments as the parent passed them: on Windows from the wide command line, as the narrow
// ones lose what the ANSI code page lacks; on Linux they come in UTF-8.
std::vector<std::wstring> wideArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
    std::vector<std::wstring> arguments;
#ifdef _WIN32
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; list && i < count; ++i)
        arguments.emplace_back(list[i]);
    LocalFree(list);
#else
    for (int i = 1; i < argc; ++i) {
        const int length = static_cast<int>(std::string(argv[i]).size());
        std::wstring text(static_cast<size_t>(length), L'\0');
        text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, argv[i], length, text.data(), length)));
        arguments.push_back(text);
    }
#endif
    return arguments;
}

std::string utf16le(const std::wstring& text)
{
    std::string bytes;
    const auto unit = [&](uint32_t value) {
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>(value >> 8);
    };
    for (wchar_t c : text) {
        const uint32_t code = static_cast<uint32_t>(c);
        if (code > 0xFFFF) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return bytes;
}

// Bytes exactly as given: the text mode of a Windows stream would put a CR before every LF byte,
// also inside UTF-16.
void writeExactly(const std::string& bytes)
{
    std::cout.flush();
#ifdef _WIN32
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
#endif
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
#ifdef _WIN32
    _setmode(_fileno(stdout), mode);
#endif
}

void printArguments(int argc, char** argv, const std::string& encoding)
{
    std::wstring line;
    for (const std::wstring& argument : wideArguments(argc, argv))
        line += argument + L'\t';
    if (!line.empty())
        line.pop_back();
    line += L'\n';
    if (encoding == "utf16")
        writeExactly(utf16le(line));
    else
        writeExactly(inCodePage(line, encoding == "ansi" ? CP_ACP : encoding == "oem" ? CP_OEMCP : CP_UTF8));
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
        } else if (key == "raw") {
            writeExactly(value);
        } else if (key == "arguments") {
            printArguments(argc, argv, value);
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
