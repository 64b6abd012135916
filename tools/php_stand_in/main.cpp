// Plays the panel's PHP engine (admin\engine\php.exe) for the end-to-end tests of the Windows build,
// where Debian's PHP cannot run the panel's stand-in scripts:
//
//   php.exe [-OPTION ...] SCRIPT ARGUMENT ...
//
// It does what those scripts do, the same for every script: stand-in.ini beside SCRIPT holds
//   record = FILE           the record: one line per run appended, the script's name, its arguments
//                           joined by blanks and the progress that FILE of "status" showed ("-"
//                           without the file, "?" without a progress), tab-separated
//   status = FILE           the maintenance-status file to look at
//   delay_ms = N            wait that long before ending
//   [exit]   NAME = CODE    end the run named NAME with that code
//   [output] NAME = TEXT    print TEXT and a line end on standard output for the run named NAME
// A run with the arguments "--do ACTION" is named ACTION; any other (the update check) is "update".
// Values may stand in double quotes. Without SCRIPT the code is 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Section name, then key, to value; the keys before any section are under "".
using Settings = std::map<std::string, std::map<std::string, std::string>>;

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    std::string value = text.substr(first, last - first + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

Settings readSettings(const fs::path& file)
{
    Settings settings;
    std::ifstream in(file, std::ios::binary);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == ';')
            continue;
        if (text.front() == '[' && text.back() == ']') {
            section = text.substr(1, text.size() - 2);
            continue;
        }
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            settings[section][trimmed(text.substr(0, equals))] = trimmed(text.substr(equals + 1));
    }
    return settings;
}

const std::string* setting(const Settings& settings, const std::string& section, const std::string& key)
{
    const auto found = settings.find(section);
    if (found == settings.end())
        return nullptr;
    const auto value = found->second.find(key);
    return value == found->second.end() ? nullptr : &value->second;
}

// The "progress" number of the status document, as the scripts read it.
std::string shownProgress(const Settings& settings)
{
    const std::string* status = setting(settings, "", "status");
    std::ifstream in;
    if (status)
        in.open(*status, std::ios::binary);
    if (!status || !in)
        return "-";
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t key = document.find("\"progress\"");
    if (key == std::string::npos)
        return "?";
    const size_t colon = document.find(':', key);
    const size_t digits = colon == std::string::npos ? colon : document.find_first_not_of(" \t", colon + 1);
    if (digits == std::string::npos)
        return "?";
    const size_t end = document.find_first_not_of("0123456789", digits);
    const std::string number = document.substr(digits, end == std::string::npos ? end : end - digits);
    return number.empty() ? "?" : number;
}

}  // namespace

int main(int argc, char** argv)
{
    int at = 1;
    while (at < argc && argv[at][0] == '-')
        ++at;
    if (at >= argc) {
        std::fputs("usage: php.exe [-OPTION ...] SCRIPT ARGUMENT ...\n", stderr);
        return 2;
    }
    const fs::path script = argv[at];
    const std::vector<std::string> arguments(argv + at + 1, argv + argc);
    const Settings settings = readSettings(script.parent_path() / "stand-in.ini");
    const std::string name = arguments.size() == 2 && arguments[0] == "--do" ? arguments[1] : "update";

    if (const std::string* record = setting(settings, "", "record")) {
        std::string line = script.filename().string() + "\t";
        for (size_t i = 0; i < arguments.size(); ++i)
            line += (i ? " " : "") + arguments[i];
        line += "\t" + shownProgress(settings) + "\n";
        std::ofstream(*record, std::ios::app | std::ios::binary) << line;
    }
    if (const std::string* delay = setting(settings, "", "delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay->c_str())));
    if (const std::string* output = setting(settings, "output", name))
        std::printf("%s\n", output->c_str());
    const std::string* code = setting(settings, "exit", name);
    return code ? std::atoi(code->c_str()) : 0;
}
