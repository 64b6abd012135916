// The console program's frame: the command line logged with its passwords masked, the command word
// taken from it and handed to the program's own dispatch, and the usage errors.
#pragma once

#include <string>

class vconsoleapp {
public:
    vconsoleapp();
    virtual ~vconsoleapp();
    vconsoleapp(const vconsoleapp&) = delete;
    vconsoleapp& operator=(const vconsoleapp&) = delete;

    // The exit code of the command, or 1 when it failed.
    int run(int argc, wchar_t** argv);

    // The arguments after the command word.
    virtual int go(int argc, wchar_t** argv);
    virtual int start(int argc, wchar_t** argv);
    [[noreturn]] virtual void usage();

protected:
    std::wstring command;
};

// The process's command line as Windows hands it out.
std::wstring processCommandLine();
