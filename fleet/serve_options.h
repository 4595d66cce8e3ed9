// What `nosk serve` is asked to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/line_settings.h"
#include "production/production_line.h"

namespace nosk::cli {

// The production line's options (the log, --on-complete, --status) come
// from LineOptions.
struct ServeOptions : LineOptions {
    std::vector<std::string> ports;     // named by the user, each served
    std::vector<std::string> patterns;  // globs: every port that matches is served
    bool wait = false;  // wait for ports that are not there yet, or went away
    std::string file;
    bool quiet = false;
    bool force = false;  // serve on the system console's port too
    std::optional<std::string> trace;  // the wire trace's file; "-" for stderr
    bool untilComplete = false;      // one port: end once its device has the whole image
    std::optional<std::uint64_t> count;  // end after this many complete servings
    std::optional<std::chrono::seconds> idleExit;  // end once no request came for this long
    // A board is done once it has every byte and its line has been quiet
    // this long: a retry of its last block is still answered.
    std::chrono::milliseconds settle{2000};
    std::uint32_t baud = serial::FIXED_LINE.baudRate;  // the line's rate, 8-N-1 as ever
    // Whether any of them was given: they are served by the many-port server.
    bool Line() const {
        return log || untilComplete || count || idleExit || onComplete || status;
    }
    bool TraceToStderr() const { return trace && (trace->empty() || *trace == "-"); }
};


}  // namespace nosk::cli
