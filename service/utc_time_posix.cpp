/*
 * Converts with gmtime_r, which fills the caller's struct and not a shared one.
 */
#include <time.h>

#include "service/utc_time.h"

namespace nosk {

bool ToUtc(std::int64_t t, std::tm& utc) {
    const auto tt = static_cast<time_t>(t);
    // The cast back catches a `t` that a narrower time_t cannot hold.
    return static_cast<std::int64_t>(tt) == t && ::gmtime_r(&tt, &utc) != nullptr;
}

}  // namespace nosk
