// The utility-run log; the command-line rules it uses live in core/command_line.h.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <windows.h>

#include "core/command_line.h"

std::wstring uintToString(uint32_t value);
// One record of the "util_exec" channel; never throws (a failure is logged at Info).
void writeToUtilExecLog(bool isStart, const std::wstring& utility, const std::wstring& arguments,
                        uint32_t elapsedMilliseconds);
