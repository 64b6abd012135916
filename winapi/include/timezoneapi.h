// Conversions between FILETIME and the broken-down SYSTEMTIME.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

// Fails with ERROR_INVALID_PARAMETER for a value with the high bit set; fills wDayOfWeek.
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// Fails with ERROR_INVALID_PARAMETER for a field out of range (years 1601 to 30827, a real day of
// the month, 24-hour clock); wDayOfWeek is ignored.
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);

}  // extern "C"
