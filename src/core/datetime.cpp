/*
 * Fills calendar fields from the system clock or a file time, then subtracts, compares and prints
 * them. A value does not record whether it is local or UTC, so both operands of a subtraction or
 * comparison must be of the same kind. Subtraction converts to file times and can throw, while
 * comparison reads the fields as they stand.
 */
#include "core/datetime.h"

#include "core/format.h"
#include "core/win32_error.h"

namespace {

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
int64_t ticksOf(const FILETIME& time)
{
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

}  // namespace

VDateTime::VDateTime(const FILETIME& time) : SYSTEMTIME{}
{
    THROW_IF_WIN32_BOOL_FALSE(FileTimeToSystemTime(&time, this), L"FileTimeToSystemTime", "VDateTime::VDateTime", 40);
}

VDateTime VDateTime::now()
{
    VDateTime result;
    GetLocalTime(&result);
    return result;
}

VDateTime VDateTime::utcNow()
{
    VDateTime result;
    GetSystemTime(&result);
    return result;
}

int64_t VDateTime::operator-(const VDateTime& other) const
{
    FILETIME mine;
    THROW_IF_WIN32_BOOL_FALSE(SystemTimeToFileTime(this, &mine), L"SystemTimeToFileTime", "VDateTime::operator -", 305);
    FILETIME theirs;
    THROW_IF_WIN32_BOOL_FALSE(SystemTimeToFileTime(&other, &theirs), L"SystemTimeToFileTime", "VDateTime::operator -",
                              309);
    return ticksOf(mine) - ticksOf(theirs);
}

int VDateTime::compare(const VDateTime& other) const
{
    // The table runs from most to least significant and the first difference decides: 5 March
    // sorts before 1 April on the month, without looking at the day.
    const WORD VDateTime::*fields[] = {&VDateTime::wYear,        &VDateTime::wMonth,  &VDateTime::wDay,
                                       &VDateTime::wHour,        &VDateTime::wMinute, &VDateTime::wSecond,
                                       &VDateTime::wMilliseconds};
    for (auto field : fields) {
        if (this->*field != other.*field)
            return this->*field < other.*field ? -1 : 1;
    }
    return 0;
}

std::wstring VDateTime::formatIso() const
{
    return formatString(L"%04d%02d%02dT%02d%02d%02d", int{wYear}, int{wMonth}, int{wDay}, int{wHour}, int{wMinute},
                        int{wSecond});
}

std::wstring VDateTime::format(const std::wstring& separator) const
{
    return formatString(L"%04d%s%02d%s%02d %02d:%02d:%02d.%03d", int{wYear}, separator, int{wMonth}, separator,
                        int{wDay}, int{wHour}, int{wMinute}, int{wSecond}, int{wMilliseconds});
}

std::wstring VDateTime::formatDate() const { return formatString(L"%04d%02d%02d", int{wYear}, int{wMonth}, int{wDay}); }
