// UTC date and time as a time reply carries them: the low 16 bits of the
// Modified Julian Date, big-endian, then hours, minutes and seconds in BCD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nosk {

// Fills out[0..4] with M1 M0 HH MM SS for the current time. Returns 0; when
// the clock cannot be converted, out is left as it was.
int EncodeTimeStamp(std::uint8_t* out);
// The same for `t`, seconds since 1970-01-01 UTC.
int EncodeTimeStamp(std::uint8_t* out, std::int64_t t);

// The MJD as the encoder computes it, before it is cut to 16 bits.
// tm_year counts from 1900, tm_mon from 0.
std::int32_t ModifiedJulianDate(int tm_year, int tm_mon, int tm_mday);

// Reads the five bytes back as "YYYY-MM-DD hh:mm:ss UTC". The 16-bit MJD is
// taken to lie after 1970-01-01 (MJD 40,587), so dates past its wrap in 2038
// read right. nullopt when a time digit is not BCD or out of range.
std::optional<std::string> DecodeTimeStamp(const std::uint8_t* in);

}  // namespace nosk
