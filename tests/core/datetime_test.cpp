/*
 * Checks VDateTime's text forms, its conversion from FILETIME, and its subtraction, ordering and
 * clock reading. Moments enter by two routes: makeTime fills calendar fields, which may be out of
 * range, while fileTime wraps a raw count of 100-nanosecond ticks since 1601. Subtraction works in
 * those ticks, so bad fields surface there as a vosexception whose trace tells which conversion
 * failed. The clock tests have no fixed answer and check now and utcNow against neighbouring clock
 * reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/datetime.h"
#include "core/win32_error.h"
#include "datetime_fixture.h"

namespace {

using timetest::makeTime;

// The first cast keeps the low 32 bits and the shift brings down the high ones: 0x01da6ecbe0d1e740
// becomes low 0xe0d1e740 and high 0x01da6ecb.
FILETIME fileTime(uint64_t ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// Narrowing character by character is enough for the digits and ASCII separators of a label on a
// failing case.
std::string text(const VDateTime& time)
{
    std::wstring wide = time.format(L"-");
    return std::string(wide.begin(), wide.end());
}

// These constants count in units of 100 nanoseconds, the unit in which operator - answers.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kMillisecond = 10000;
constexpr int64_t kDay = 86400 * kSecond;

TEST(VDateTimeText, ThreeFormsPadEveryField)
{
    VDateTime example = makeTime(2024, 3, 5, 7, 8, 9, 12);
    EXPECT_EQ(example.formatIso(), L"20240305T070809");
    EXPECT_EQ(example.format(L"/"), L"2024/03/05 07:08:09.012");
    // The separator goes between the date fields only, so an empty one closes up the date and
    // leaves the colons, the dot and the space alone.
    EXPECT_EQ(example.format(L""), L"20240305 07:08:09.012");
    EXPECT_EQ(example.formatDate(), L"20240305");

    VDateTime midnight = makeTime(2025, 1, 1);
    EXPECT_EQ(midnight.formatIso(), L"20250101T000000");
    EXPECT_EQ(midnight.format(L"-"), L"2025-01-01 00:00:00.000");
}

TEST(VDateTimeFromFileTime, FillsEveryFieldWithDayOfWeek)
{
    struct Case {
        uint64_t ticks;
        WORD year, month, dayOfWeek, day, hour, minute, second, milliseconds;
    };
    // The rows are the first tick, an ordinary moment and the largest count without the high bit.
    // Days of the week run from Sunday as 0, so 1 January 1601 is a Monday.
    const Case cases[] = {
        {0, 1601, 1, 1, 1, 0, 0, 0, 0},
        {0x01da6ecbe0d1e740ull, 2024, 3, 2, 5, 7, 8, 9, 12},
        {0x7fffffffffffffffull, 30828, 9, 4, 14, 2, 48, 5, 477},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        VDateTime time{fileTime(c.ticks)};
        EXPECT_EQ(time.wYear, c.year);
        EXPECT_EQ(time.wMonth, c.month);
        EXPECT_EQ(time.wDayOfWeek, c.dayOfWeek);
        EXPECT_EQ(time.wDay, c.day);
        EXPECT_EQ(time.wHour, c.hour);
        EXPECT_EQ(time.wMinute, c.minute);
        EXPECT_EQ(time.wSecond, c.second);
        EXPECT_EQ(time.wMilliseconds, c.milliseconds);
    }
}

TEST(VDateTimeFromFileTime, HighBitSetThrowsInvalidParameter)
{
    // The two ends of the refused range: the first count with the high bit set, one above the
    // largest accepted case, and the last one possible.
    for (uint64_t ticks : {0x8000000000000000ull, 0xffffffffffffffffull}) {
        try {
            VDateTime time{fileTime(ticks)};
            FAIL() << "no exception for " << ticks;
        } catch (const vosexception& e) {
            EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_NE(e.message.find(L"FileTimeToSystemTime"), std::wstring::npos);
            ASSERT_EQ(e.trace.size(), 1u);
            EXPECT_EQ(e.trace.front().function, "VDateTime::VDateTime");
        }
    }
}

TEST(VDateTimeDifference, SignedHundredsOfNanoseconds)
{
    VDateTime a = makeTime(2024, 3, 5, 7, 8, 9, 12);
    VDateTime b = makeTime(2024, 3, 5, 7, 8, 10, 12);
    EXPECT_EQ(a - a, 0);
    EXPECT_EQ(b - a, 10000000);
    EXPECT_EQ(a - b, -10000000);
    // The leap day lies between these two.
    EXPECT_EQ(makeTime(2024, 3, 1) - makeTime(2024, 2, 28, 23, 59, 59, 999), kDay + kMillisecond);
    EXPECT_EQ(makeTime(2023, 3, 1) - makeTime(2023, 2, 28), kDay);
    // A hundred years of 365 days make 36500, plus 24 leap days from 1904 to 1996; 1900 was not a
    // leap year.
    EXPECT_EQ(makeTime(2000, 1, 1) - makeTime(1900, 1, 1), 36524 * kDay);
    // The round trip through the file time.
    EXPECT_EQ(VDateTime(fileTime(0x01da6ecbe0d1e740ull)) - VDateTime(fileTime(0)), 0x01da6ecbe0d1e740ll);
}

TEST(VDateTimeDifference, FieldOutOfRangeThrowsForEitherSide)
{
    VDateTime valid = makeTime(2024, 3, 5);
    // Each value breaks one field: months 13 and 0, 31 April, day 0, a year before the 1601 start
    // of file times, then hour 24, minute 60, second 60 and millisecond 1000.
    const VDateTime invalid[] = {
        makeTime(2024, 13, 1),       makeTime(2024, 0, 1),           makeTime(2024, 4, 31),
        makeTime(2024, 1, 0),        makeTime(1600, 12, 31),         makeTime(2024, 1, 1, 24),
        makeTime(2024, 1, 1, 0, 60), makeTime(2024, 1, 1, 0, 0, 60), makeTime(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& bad : invalid) {
        SCOPED_TRACE(text(bad));
        EXPECT_THROW(bad - valid, vosexception);
        EXPECT_THROW(valid - bad, vosexception);
    }
}

TEST(VDateTimeDifference, ThisValueIsConvertedFirst)
{
    VDateTime valid = makeTime(2024, 3, 5);
    VDateTime bad = makeTime(2024, 13, 1);
    // Turns a failed subtraction into the source line held in its trace. The two operands are
    // converted on different lines, so the number tells which one failed.
    auto failure = [](const VDateTime& left, const VDateTime& right) {
        try {
            (void)(left - right);
        } catch (const vosexception& e) {
            EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_NE(e.message.find(L"SystemTimeToFileTime"), std::wstring::npos);
            EXPECT_EQ(e.trace.front().function, "VDateTime::operator -");
            return e.trace.front().line;
        }
        // FAIL would return without a value, which a lambda returning int cannot do, so the
        // failure is recorded and a dummy line follows.
        ADD_FAILURE() << "no exception";
        return 0;
    };
    int thisLine = failure(bad, valid);
    EXPECT_NE(failure(valid, bad), thisLine);
    // With both operands bad, the line matches that of a bad left operand, which proves the left
    // one is converted first.
    EXPECT_EQ(failure(bad, bad), thisLine);
}

TEST(VDateTimeCompare, FieldsDecideInOrderAndDayOfWeekIsIgnored)
{
    VDateTime base = makeTime(2024, 3, 5, 7, 8, 9, 12);
    VDateTime otherWeekday = base;
    // 6 is Saturday, while 5 March 2024 is a Tuesday, so the two values differ in this field
    // alone.
    otherWeekday.wDayOfWeek = 6;
    EXPECT_EQ(base.compare(otherWeekday), 0);
    EXPECT_FALSE(base < otherWeekday);

    // Each later value is later by one field only, outweighing every field after it.
    const VDateTime later[] = {
        makeTime(2025, 1, 1),
        makeTime(2024, 4, 1),
        makeTime(2024, 3, 6),
        makeTime(2024, 3, 5, 8),
        makeTime(2024, 3, 5, 7, 9),
        makeTime(2024, 3, 5, 7, 8, 10),
        makeTime(2024, 3, 5, 7, 8, 9, 13),
    };
    for (const auto& value : later) {
        SCOPED_TRACE(text(value));
        EXPECT_EQ(base.compare(value), -1);
        EXPECT_EQ(value.compare(base), 1);
        EXPECT_TRUE(base < value);
        EXPECT_FALSE(value < base);
    }
}

TEST(VDateTimeNow, UtcNowFollowsTheSystemClock)
{
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    VDateTime now = VDateTime::utcNow();
    FILETIME after;
    GetSystemTimeAsFileTime(&after);
    // Not later, rather than earlier: readings taken within the same millisecond compare equal.
    EXPECT_LE(VDateTime(before).compare(now), 0);
    EXPECT_LE(now.compare(VDateTime(after)), 0);
}

TEST(VDateTimeNow, LocalTimeIsUtcShiftedByWholeQuarterHours)
{
    VDateTime utc = VDateTime::utcNow();
    VDateTime local = VDateTime::now();
    int64_t offset = local - utc;
    const int64_t quarter = 15 * 60 * kSecond;
    // Division truncates toward zero, so half a quarter is first added in the direction of the
    // sign to round to the nearest one. An offset of -17999 seconds becomes -18449, divides to -20
    // quarters and gives -18000, five hours behind.
    int64_t rounded = (offset + (offset >= 0 ? quarter / 2 : -quarter / 2)) / quarter * quarter;
    // The clocks are read one after the other, so the offset may miss a whole quarter by the time
    // between the reads.
    EXPECT_LT(std::llabs(offset - rounded), 5 * kSecond);
    // Fourteen hours is the largest offset in civil use, at UTC+14.
    EXPECT_LE(std::llabs(rounded), 14 * 3600 * kSecond);
}

}  // namespace
