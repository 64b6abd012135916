// Local file times and the time zone, both from the C library's zone (TZ).
#include "internal.h"

#include <ctime>

namespace {

constexpr int64_t kTicksPerSecond = 10000000;

int64_t ticksOf(const FILETIME& time)
{
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Seconds east of UTC at the given Unix time, with its daylight flag.
long offsetAt(time_t when, bool* daylight)
{
    tzset();
    tm local{};
    localtime_r(&when, &local);
    if (daylight)
        *daylight = local.tm_isdst > 0;
    return local.tm_gmtoff;
}

void copyName(WCHAR* target, const char* name)
{
    size_t i = 0;
    for (; name && name[i] && i < 31; ++i)
        target[i] = static_cast<unsigned char>(name[i]);
    target[i] = 0;
}

}  // namespace

extern "C" {

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation)
{
    if (!lpTimeZoneInformation)
        return winapi::fail(ERROR_INVALID_PARAMETER, TIME_ZONE_ID_INVALID);
    TIME_ZONE_INFORMATION info{};
    bool daylight = false;
    const long offset = offsetAt(time(nullptr), &daylight);
    // Windows counts the bias west of UTC, in minutes; the standard and daylight parts are what is
    // in force now, since the C library does not expose the transition rules.
    info.Bias = static_cast<LONG>(-offset / 60);
    copyName(info.StandardName, tzname[0]);
    copyName(info.DaylightName, tzname[1]);
    info.DaylightBias = daylight ? 0 : -60;
    *lpTimeZoneInformation = info;
    if (!::daylight)
        return TIME_ZONE_ID_UNKNOWN;
    return daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime)
{
    if (!lpFileTime || !lpLocalFileTime)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    // Windows applies the bias in force now, not the one at that moment.
    const int64_t local =
        ticksOf(*lpFileTime) + static_cast<int64_t>(offsetAt(time(nullptr), nullptr)) * kTicksPerSecond;
    if (local < 0)
        return winapi::fail(ERROR_INVALID_PARAMETER, FALSE);
    lpLocalFileTime->dwLowDateTime = static_cast<DWORD>(local);
    lpLocalFileTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(local) >> 32);
    return TRUE;
}

}  // extern "C"
