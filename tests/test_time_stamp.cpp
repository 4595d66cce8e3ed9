/*
 * Checks the five-byte time stamp: a 16-bit Modified Julian Date, high byte first, then hours,
 * minutes and seconds as two decimal digits per byte. Utc turns a calendar date into seconds,
 * Encode turns those into bytes, and a table compares them with known stamps. The day number is
 * also compared with a plain day count, and the last tests take a time that cannot be converted
 * and the running clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "service/time_stamp.h"
#include "support/time_zone.h"

namespace {

using Bytes = std::array<std::uint8_t, 5>;

// Goes through the chrono calendar, independent of the formula under test and of the time zone.
// The LL keeps the product in 64 bits, which the row for 2100 needs.
std::int64_t Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    const sys_days date = year{y} / month{m} / std::chrono::day{d};
    return date.time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60 + ss;
}

Bytes Encode(std::int64_t t) {
    // A byte left unwritten shows as 0xEE. The return value would not tell, since it is 0 for an
    // unconvertible time too.
    Bytes out{0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(nosk::EncodeTimeStamp(out.data(), t), 0);
    return out;
}

struct Vector {
    const char* name;
    std::int64_t t;
    Bytes expected;
};

TEST(TimeStamp, KnownDatesEncodeAsTheBroadcastStandardDoes) {
    const Vector cases[] = {
        {"2010-02-04 14:34:45", Utc(2010, 2, 4, 14, 34, 45), {0xD7, 0xBF, 0x14, 0x34, 0x45}},
        {"1993-10-13 12:45:00 (the standard's example)", Utc(1993, 10, 13, 12, 45, 0), {0xC0, 0x79, 0x12, 0x45, 0x00}},
        // January and February count as months 13 and 14 of the year before.
        {"2010-01-31 (MJD 55227)", Utc(2010, 1, 31), {0xD7, 0xBB, 0x00, 0x00, 0x00}},
        {"2010-03-01 (MJD 55256)", Utc(2010, 3, 1), {0xD7, 0xD8, 0x00, 0x00, 0x00}},
        {"last second of a day", Utc(2010, 3, 1, 23, 59, 59), {0xD7, 0xD8, 0x23, 0x59, 0x59}},
        {"2038-04-22 is MJD 65535", Utc(2038, 4, 22, 1, 2, 3), {0xFF, 0xFF, 0x01, 0x02, 0x03}},
        {"2038-04-23 wraps to 0", Utc(2038, 4, 23), {0x00, 0x00, 0x00, 0x00, 0x00}},
        // The formula gives 88,129 here where a day count gives 88,128; only
        // the low 16 bits go out (88,129 - 65,536 = 22,593 = 0x5841).
        {"2100-03-01 (formula's 88129)", Utc(2100, 3, 1, 10, 0, 0), {0x58, 0x41, 0x10, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.t), c.expected);
    }
    // The arguments count as in struct tm: years from 1900 and months from 0, so this is
    // 2100-03-01. The result is not cut to 16 bits.
    EXPECT_EQ(nosk::ModifiedJulianDate(200, 2, 1), 88129);
}

TEST(TimeStamp, MjdMatchesAPlainDayCountFrom1900To2099) {
    using namespace std::chrono;
    // MJD 0 is 1858-11-17.
    const sys_days mjdEpoch = year{1858} / November / 17;
    int checked = 0;
    // Stops before March 2100, where the formula runs one day ahead of the count.
    for (sys_days d = year{1900} / March / 1; d <= sys_days{year{2099} / December / 31}; d += days{1}) {
        const year_month_day ymd{d};
        const int dayCount = (d - mjdEpoch).count();
        const int mjd = nosk::ModifiedJulianDate(int(ymd.year()) - 1900, unsigned(ymd.month()) - 1,
                                                 static_cast<int>(unsigned(ymd.day())));
        ASSERT_EQ(mjd, dayCount) << int(ymd.year()) << "-" << unsigned(ymd.month()) << "-"
                                 << unsigned(ymd.day());
        ++checked;
    }
    EXPECT_EQ(checked, 72990);  // every day of the range was compared
}

TEST(TimeStamp, UnconvertibleClockLeavesTheBytesAlone) {
    Bytes out{1, 2, 3, 4, 5};
    // Far beyond any year gmtime can express.
    EXPECT_EQ(nosk::EncodeTimeStamp(out.data(), INT64_MAX), 0);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));
}

TEST(TimeStamp, CurrentTimeIsUtcAndIgnoresTheTimeZone) {
    nosk::test::SetTimeZone("ABC-05:45");  // any local-time slip shows in the minutes
    Bytes before{}, now{}, after{};
    std::int64_t t0 = 0, t1 = 0;
    // Equal readings on both sides pin the stamp to one second, so it can be compared exactly.
    do {
        t0 = std::time(nullptr);
        nosk::EncodeTimeStamp(now.data());
        t1 = std::time(nullptr);
    } while (t0 != t1);  // retry if a second ticked over in between
    before = Encode(t0);
    after = Encode(t1);
    nosk::test::SetTimeZone(nullptr);
    EXPECT_EQ(now, before);
    EXPECT_EQ(now, after);
}

}  // namespace
