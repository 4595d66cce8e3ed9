/*
 * Turns a serving's raw figures, result and clock times into a whole percentage, a lower-case word
 * and an ISO text, keeping no state between calls.
 */
#include "service/serving_record.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "service/utc_time.h"

namespace nosk {

unsigned ServingFigures::CoveragePercent() const {
    if (complete) return 100;
    if (length == 0) return 0;
    // Capped at 99 so that 100 is left to `complete`: 1000 of 1000 bytes still gives 99 while the
    // flag is unset.
    return static_cast<unsigned>(std::min<std::uint64_t>(99, covered * 100 / length));
}

const char* ResultName(ServingResult result) {
    switch (result) {
    case ServingResult::Complete: return "complete";
    case ServingResult::Gone: return "gone";
    case ServingResult::Stopped: return "stopped";
    case ServingResult::Failed: return "failed";
    }
    return "?";
}

std::string FormatUtcIso(WallClock::time_point t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Rounds down before 1970 too, which keeps the milliseconds within 0 to 999: -1 ms becomes
    // second -1 and 999 ms.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    std::tm utc{};
    if (!ToUtc(seconds, utc)) return "";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - seconds * 1000));
    return text;
}

}  // namespace nosk
