// What `nosk serve` tells the user, in words: the fleet's events, the start
// of serving, the summary.
#pragma once

#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "service/image_store.h"

namespace nosk::cli {

// The event said as a line after "nosk: ".
std::string FleetEventText(const FleetEvent& event);

// The lines serving starts with, each after "nosk: ": the image's hash and
// size, and where it is served (`where`: " on PORT", or "" for many).
std::vector<std::string> StartLines(const std::string& file, const Image& image, const std::string& sha256,
                                    const std::string& where, std::uint32_t baud, bool quiet);

// Said when a SIGHUP came that is no stop (the terminal is still there, or
// there never was one: a log rotation's signal).
inline constexpr const char* kSighupIsNoStop =
    "nosk: SIGHUP: serving on (Ctrl-C or SIGTERM stops; a rotated --log is followed without a signal)";

// The table a serving of many ports ends with.
std::string FormatSummary(const std::vector<PortTotals>& totals);

}  // namespace nosk::cli
