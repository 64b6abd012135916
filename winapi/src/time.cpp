/*
 * Converts between FILETIME counts, which are 100 ns ticks since 1601-01-01 UTC, and calendar
 * fields, and reads the current time from the Linux real-time clock. Both conversions treat a tick
 * count as whole days plus a rest: the days go through a pair of inverse calendar routines, and
 * the rest gives hours down to milliseconds. The current UTC time goes from clock to ticks to
 * fields, while local time takes its fields from localtime_r and bypasses the ticks. The only
 * state kept between calls is the flag that loads the time zone once.
 */
#include "internal.h"

#include <ctime>
#include <mutex>

namespace {

constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// 1601-01-01 was a Monday.
constexpr int kFirstDayOfWeek = 1;

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table unchecked.
int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1601-01-01 in the proleptic Gregorian calendar, counting years from March so that
// the leap day comes last.
int64_t daysFromCivil(int year, int month, int day)
{
    // January and February count as the end of the year before, so 1601-01-01 has y = 1600, era 4
    // and yearOfEra 0.
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yearOfEra = y - era * 400;
    // March is month 0 here, and (153 * m + 2) / 5 gives the days before month m: January is 10,
    // so 1532 / 5 = 306.
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    constexpr int64_t kDaysFrom0000To1601 = 584694;  // 0000-03-01 to 1601-01-01
    return era * 146097 + dayOfEra - kDaysFrom0000To1601;
}

// Inverse of daysFromCivil. Days must not be negative, as the era division below truncates towards
// zero.
void civilFromDays(int64_t days, WORD* year, WORD* month, WORD* day)
{
    days += 584694;
    int64_t era = days / 146097;
    int64_t dayOfEra = days - era * 146097;
    // The corrections take out leap days so that the last day of a leap year stays in its year:
    // day 1460 gives 1459 / 365 = 3, where a plain division would give 4.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int64_t m = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    *day = static_cast<WORD>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    *month = static_cast<WORD>(m);
    *year = static_cast<WORD>(yearOfEra + era * 400 + (m <= 2 ? 1 : 0));
}

uint64_t toTicks(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME fromTicks(uint64_t ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

timespec wallClock()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

extern "C" {

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    uint64_t ticks = toTicks(*lpFileTime);
    // Counts with the top bit set are refused, which also keeps the year within a WORD.
    if (ticks >= 0x8000000000000000ull)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    uint64_t rest = ticks % kTicksPerDay;
    civilFromDays(days, &lpSystemTime->wYear, &lpSystemTime->wMonth, &lpSystemTime->wDay);
    // Sunday is 0, so day 0 gives 1, a Monday.
    lpSystemTime->wDayOfWeek = static_cast<WORD>((days + kFirstDayOfWeek) % 7);
    lpSystemTime->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    lpSystemTime->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
    lpSystemTime->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
    lpSystemTime->wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond % 1000);
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime)
{
    if (!lpSystemTime || !lpFileTime)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    const SYSTEMTIME& t = *lpSystemTime;
    // The month is tested before daysInMonth uses it as an index. wDayOfWeek is ignored, and 30827
    // is the last full year whose ticks stay below the top bit.
    bool valid = t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
                 t.wDay <= daysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
                 t.wMilliseconds < 1000;
    if (!valid)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    uint64_t days = static_cast<uint64_t>(daysFromCivil(t.wYear, t.wMonth, t.wDay));
    uint64_t seconds = t.wHour * 3600u + t.wMinute * 60u + t.wSecond;
    *lpFileTime = fromTicks(days * kTicksPerDay + seconds * kTicksPerSecond + t.wMilliseconds * kTicksPerMillisecond);
    return TRUE;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    // This is 134774 days of 864000000000 ticks.
    constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;  // 1970-01-01 from 1601-01-01
    timespec now = wallClock();
    uint64_t ticks = kUnixEpochTicks + static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond +
                     static_cast<uint64_t>(now.tv_nsec) / 100;
    *lpSystemTimeAsFileTime = fromTicks(ticks);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    timespec now = wallClock();
    // The zone is read once per process, as a Windows process takes it at its start: tzset on
    // every call would look at the zone file again each time.
    static std::once_flag zoneLoaded;
    // localtime_r is not required to load the zone itself, so this must come before it.
    std::call_once(zoneLoaded, tzset);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second shows as the 59th, as Windows has none.
    lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // extern "C"
