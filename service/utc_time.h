// The platform's calendar conversion of a count of seconds since 1970.
#pragma once

#include <cstdint>
#include <ctime>

namespace nosk {

// Broken-down UTC time of `t`; false when the platform cannot convert it.
bool ToUtc(std::int64_t t, std::tm& utc);

}  // namespace nosk
