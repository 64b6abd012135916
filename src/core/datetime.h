// Calendar time: the broken-down fields of a SYSTEMTIME, in local time or UTC as it was made.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

// Is a SYSTEMTIME, so the Win32 conversions read and write it directly.
class VDateTime : public SYSTEMTIME {
public:
    VDateTime() : SYSTEMTIME{} {}
    explicit VDateTime(const SYSTEMTIME& time) : SYSTEMTIME(time) {}
    // A UTC file time gives a UTC value; throws on a value the system cannot convert.
    explicit VDateTime(const FILETIME& time);

    static VDateTime now();
    static VDateTime utcNow();

    // this minus other in 100-nanosecond units; throws when either holds a field out of range.
    int64_t operator-(const VDateTime& other) const;
    // -1, 0 or 1 by the fields from year down to milliseconds; the day of week takes no part.
    int compare(const VDateTime& other) const;
    bool operator<(const VDateTime& other) const { return compare(other) < 0; }

    // 20240305T070809
    std::wstring formatIso() const;
    // 2024/03/05 07:08:09.012 with "/" as the separator
    std::wstring format(const std::wstring& separator) const;
    // 20240305
    std::wstring formatDate() const;
};
