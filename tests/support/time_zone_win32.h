// Sets the process's local time zone for a test; null restores the default.
#pragma once

#include <stdlib.h>
#include <time.h>

namespace nosk::test {

inline void SetTimeZone(const char* tz) {
    ::_putenv_s("TZ", tz != nullptr ? tz : "");
    ::_tzset();
}

}  // namespace nosk::test
