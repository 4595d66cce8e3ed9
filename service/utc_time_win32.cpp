/*
 * Converts with the 64-bit CRT call, which returns zero on success.
 */
#include <time.h>

#include "service/utc_time.h"

namespace nosk {

bool ToUtc(std::int64_t t, std::tm& utc) {
    const __time64_t tt = t;
    return ::_gmtime64_s(&utc, &tt) == 0;
}

}  // namespace nosk
