// The program's entry point: one application object for the whole process, one command.
#include "app/startup_handler.h"

#ifdef _WIN32

int wmain(int argc, wchar_t** argv) { return runStartupHandler(argc, argv); }

#else

#include <vector>

#include "core/format.h"

// Linux hands the arguments over as UTF-8 bytes; the program works on wide text.
int main(int argc, char** argv)
{
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(wstr(argv[i], CP_UTF8));
    std::vector<wchar_t*> wideArgv;
    for (auto& argument : arguments)
        wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);
    return runStartupHandler(argc, wideArgv.data());
}

#endif
