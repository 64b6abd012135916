#include <fstream>
#include <iterator>

#include "app/console_app.h"
#include "core/format.h"
#include "platform/command_line.h"

// A Linux process has no command line of its own, only its arguments: they are quoted back into
// the line a Windows parent would have passed.
std::wstring processCommandLine()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::wstring line;
    size_t begin = 0;
    while (begin < bytes.size()) {
        size_t end = bytes.find('\0', begin);
        if (end == std::string::npos)
            end = bytes.size();
        if (!line.empty())
            line += L' ';
        line += quoteCommandLineArgument(wstr(bytes.substr(begin, end - begin), CP_UTF8));
        begin = end + 1;
    }
    return line;
}
