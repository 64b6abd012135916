// Runs the panel's utilities and other command-line programs through the process starter,
// captures what they print, waits for them and reports a failure with the program, its masked
// arguments, the exit code and the output, which logs and error texts show with the arguments'
// password values hidden in whatever encoding the program printed them.
#pragma once

#include <string>

#include <windows.h>

class vexecutil;

// The program's output (with its standard error), empty when it went to a file.
std::wstring execExtUtil(const std::wstring& program, const std::wstring& arguments, bool throwOnError, DWORD* exitCode,
                         const std::wstring& stdinFile, const std::wstring& stdoutFile, bool raw);
// A non-zero exit code throws.
std::wstring execExtUtilChecked(const std::wstring& program, const std::wstring& arguments, bool raw);

// 0 after a run that ended with exit code 0. A time-out throws and leaves the utility running.
int execTorvelUtil(const std::wstring& utility, const std::wstring& arguments, std::wstring* output, bool throwOnError,
                   const std::string* input, bool bin64, DWORD milliseconds);
int execTorvelUtilBin64(const std::wstring& utility, const std::wstring& arguments, std::wstring* output,
                        bool throwOnError, const std::string* input, DWORD milliseconds);
int execTorvelUtilBin(const std::wstring& utility, const std::wstring& arguments, std::wstring* output,
                      bool throwOnError, const std::string* input, DWORD milliseconds);
void startTorvelUtilInternal(const std::wstring& utility, const std::wstring& arguments, const std::string* input,
                             vexecutil& runner, bool bin64);
// The full path of a panel utility in admin\bin64 or admin\bin; ".exe" is added when missing.
std::wstring findUtilPath(const std::wstring& utility, bool bin64);
