// Sends one request to the panel management service and prints the answer (UTF-8), or the error
// text with exit code 1.
//
//   panel_client getPassword NAME
//   panel_client getString NAME
//   panel_client componentInfo NAME KIND
//   panel_client getVirtualization
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/exception.h"
#include "core/format.h"
#include "svcclient/srv_client.h"

namespace {

int usage()
{
    std::fputs("usage: panel_client getPassword NAME | getString NAME | componentInfo NAME KIND | getVirtualization\n",
               stderr);
    return 2;
}

void print(const std::wstring& text) { std::fputs((cstr(text, CP_UTF8) + "\n").c_str(), stdout); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string method = argv[1];
    const std::wstring name = argc > 2 ? wstr(argv[2], CP_UTF8) : std::wstring();
    try {
        if (method == "getPassword" && argc == 3)
            print(TorvelSrvClient::getInstance().getPassword(name));
        else if (method == "getString" && argc == 3)
            print(TorvelSrvClient::getInstance().getString(name));
        else if (method == "componentInfo" && argc == 4)
            print(TorvelSrvClient::getInstance().componentInfo(name, std::atoi(argv[3])));
        else if (method == "getVirtualization" && argc == 2)
            print(std::to_wstring(TorvelSrvClient::getInstance().getVirtualization()));
        else
            return usage();
    } catch (const vexception& error) {
        std::fputs((cstr(error.toString(), CP_UTF8) + "\n").c_str(), stderr);
        return 1;
    }
    return 0;
}
