/*
 * Writes one tab-separated record to the "util_exec" log for the start or the end of a utility
 * run.
 */
#include "platform/command_line.h"

#include "core/log_file.h"
#include "core/operation.h"
#include "core/strings.h"
#include "core/unique_resource.h"

std::wstring uintToString(uint32_t value) { return std::to_wstring(value); }

void writeToUtilExecLog(bool isStart, const std::wstring& utility, const std::wstring& arguments,
                        uint32_t elapsedMilliseconds)
{
    try {
        operation::log(
            OPERATION_SITE("writeToUtilExecLog", 30, 38), LogManager::Info,
            [&] {
                // A start record leaves its last field empty, so both kinds of record have the
                // same columns.
                const std::wstring elapsed = isStart ? std::wstring() : uintToString(elapsedMilliseconds);
                // The mask sees the full text before the clip, which could otherwise cut an
                // argument in the middle of what the mask looks for.
                const std::wstring masked = RunTime::clipForLog(maskArgumentPasswords(arguments));
                LogFile channel(L"util_exec", false);
                channel.write(formatString(L"execUtil(%s)\t%s\t%s\t%s\t%s\n", isStart ? L"Start" : L"End",
                                           moduleName(nullptr), utility, masked, elapsed));
            },
            L"Unabale to call writeToUtilExecLog()");
    } catch (...) {
        // The frame logs what the body raised; only the logging itself is left to fail here.
    }
}
