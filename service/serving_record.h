// What one serving of a port did, from the port's open (or the end of the
// serving before it on the same open port) to its end: the figures a
// production line keeps for each board.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nosk {

using WallClock = std::chrono::system_clock;

struct ServingFigures {
    WallClock::time_point start{};
    WallClock::time_point end{};
    std::uint64_t requests = 0;       // frames answered or dropped
    std::uint64_t blockRequests = 0;  // block frames, whether their reply went out or not
    std::uint64_t bytes = 0;          // block bytes whose reply went out whole
    std::uint64_t blocks = 0;
    std::uint64_t retries = 0;        // a block asked for again at once
    std::uint64_t writeErrors = 0;
    std::uint64_t timeRequests = 0;
    std::uint64_t covered = 0;        // bytes of the file fetched at least once
    std::uint64_t length = 0;         // the file's size
    bool complete = false;
    std::uint32_t position = 0;       // end of the block answered last

    // A serving counts once the device asked for a block; one that only
    // checked the link or asked the time leaves no record.
    bool Started() const { return blockRequests > 0; }
    unsigned CoveragePercent() const;
};

enum class ServingResult { Complete, Gone, Stopped, Failed };
const char* ResultName(ServingResult result);

// One record: the figures, where they were served and how the serving ended.
struct ServingRecord {
    std::string id;      // unique: the command run after it names it
    std::string port;    // as given by the user
    std::string device;  // what it stood for when opened
    std::string serial;  // the adapter's USB serial number; empty where none is told
    ServingFigures figures;
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
    ServingResult result = ServingResult::Stopped;
    std::string reason;  // why it failed, or what ended it
};

// "2026-12-16T13:45:02.123Z"
std::string FormatUtcIso(WallClock::time_point t);

}  // namespace nosk
