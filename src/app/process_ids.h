// The ids of the processes running on the machine, for finding the ones that run a given file.
#pragma once

#include <vector>

#include <windows.h>

std::vector<DWORD> runningProcessIds();
