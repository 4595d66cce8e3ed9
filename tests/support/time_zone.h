// The platform's way to set the local time zone in a test.
#pragma once

#if defined(_WIN32)
#include "support/time_zone_win32.h"
#else
#include "support/time_zone_posix.h"
#endif
