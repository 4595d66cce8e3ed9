/*
 * Packs a UTC time into five bytes and reads them back. Encoding goes through ToUtc and the DVB
 * day formula, then keeps the low 16 bits of the day number; decoding checks the three time bytes
 * first, then restores the lost high bit of the day and lets the chrono calendar work out the
 * date.
 */
#include "service/time_stamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "service/utc_time.h"

namespace nosk {
namespace {

// One decimal digit per nibble, so 45 becomes 0x45; `v` must be 0 to 99.
std::uint8_t Bcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

}  // namespace

std::int32_t ModifiedJulianDate(int tm_year, int tm_mon, int tm_mday) {
    // Kept exactly as the DVB formula is written, with its double products,
    // so the device sees the same day numbers as before (one day more from
    // 2100-03-01 on).
    const int m = tm_mon + 1;
    // January and February count as months 13 and 14 of the year before. 1970-01-01 has l = 1, a =
    // 25202 and b = 428, and 1 + 14956 + 25202 + 428 = 40587.
    const int l = (m == 1 || m == 2) ? 1 : 0;
    const auto a = static_cast<std::int32_t>((tm_year - l) * 365.25);
    const auto b = static_cast<std::int32_t>((m + 1 + l * 12) * 30.6001);
    return static_cast<std::int32_t>(tm_mday + 14956.0 + a + b);
}

int EncodeTimeStamp(std::uint8_t* out, std::int64_t t) {
    std::tm utc{};
    if (!ToUtc(t, utc)) return 0;
    const auto mjd = static_cast<std::uint16_t>(ModifiedJulianDate(utc.tm_year, utc.tm_mon, utc.tm_mday));
    out[0] = static_cast<std::uint8_t>(mjd >> 8);
    out[1] = static_cast<std::uint8_t>(mjd & 0xFF);
    out[2] = Bcd(utc.tm_hour);
    out[3] = Bcd(utc.tm_min);
    out[4] = Bcd(utc.tm_sec);
    return 0;
}

std::optional<std::string> DecodeTimeStamp(const std::uint8_t* in) {
    auto bcd = [](std::uint8_t b, int max) -> int {
        const int hi = b >> 4, lo = b & 0x0F;
        // Both nibbles are checked before the value: 0x5A fails on its low digit, 0x60 on a
        // maximum of 59.
        return (hi > 9 || lo > 9 || hi * 10 + lo > max) ? -1 : hi * 10 + lo;
    };
    const int hh = bcd(in[2], 23), mm = bcd(in[3], 59), ss = bcd(in[4], 59);
    if (hh < 0 || mm < 0 || ss < 0) return std::nullopt;
    std::int64_t mjd = (in[0] << 8) | in[1];
    // Day numbers therefore run from 40587 to 106122: a stored 0 is read as 65536, a stored 40587
    // stays as it is.
    if (mjd < 40587) mjd += 65536;
    using namespace std::chrono;
    const year_month_day ymd{sys_days{year{1858} / November / 17} + days{mjd}};
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), hh, mm, ss);
    return std::string(text);
}

int EncodeTimeStamp(std::uint8_t* out) { return EncodeTimeStamp(out, static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace nosk
