// Where crash dumps are stored. Dumps hold the process's memory, passwords included: the folder
// and the files are readable by administrators only.
//
// These stand in for the directory, file and date-time classes until those carry what dumps
// need (a private folder, a file created with its own access list, never replacing another).
#pragma once

#include <string>

#include <windows.h>

// Creates the folder and every missing parent; the folder itself, when it is created, is for
// administrators only. An existing folder is accepted. Throws a Win32-error exception.
void createPrivateDirectory(const std::wstring& path);

// Creates a new file for administrators only. Never replaces a file: ERROR_FILE_EXISTS then.
// Answers INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE createPrivateFile(const std::wstring& path);

SYSTEMTIME localTimeNow();
