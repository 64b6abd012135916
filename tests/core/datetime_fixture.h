// Shared by the date-time and log-file tests: a moment from its calendar fields.
#pragma once

#include <windows.h>

#include "core/datetime.h"

namespace timetest {

inline VDateTime makeTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                          WORD milliseconds = 0)
{
    SYSTEMTIME fields{};
    fields.wYear = year;
    fields.wMonth = month;
    fields.wDay = day;
    fields.wHour = hour;
    fields.wMinute = minute;
    fields.wSecond = second;
    fields.wMilliseconds = milliseconds;
    return VDateTime(fields);
}

}  // namespace timetest
