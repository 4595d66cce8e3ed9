// Sets the process's local time zone for a test; null restores the default.
#pragma once

#include <stdlib.h>
#include <time.h>

namespace nosk::test {

inline void SetTimeZone(const char* tz) {
    if (tz != nullptr)
        ::setenv("TZ", tz, 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace nosk::test
