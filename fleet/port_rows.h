// What the serving of many ports shows of each port: its state and how far
// its device got.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nosk {

// What a progress line shows.
struct ProgressView {
    // A constructor rather than an aggregate, so that the coverage may be
    // left out where it is not known.
    ProgressView(std::uint64_t position_ = 0, std::uint64_t length_ = 0, double rate_ = 0,
                 std::optional<std::chrono::seconds> quietFor_ = std::nullopt,
                 std::optional<unsigned> fetched_ = std::nullopt)
        : position(position_), length(length_), rate(rate_), quietFor(quietFor_), fetched(fetched_) {}
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    double rate = 0;  // bytes/s; 0: not known yet
    std::optional<std::chrono::seconds> quietFor;
    // Whole percent of the file the device has fetched in this serving,
    // 100 only when every byte came; shown when set.
    std::optional<unsigned> fetched;
};

}  // namespace nosk

namespace nosk::cli {

enum class PortState {
    Waiting,  // not there yet
    Serving,
    Gone,     // went away; waited for when told to wait
    Busy,     // another program holds it
    Failed,   // cannot be served, for the reason told
    Stopped,  // let go as the server ended
};
const char* StateName(PortState state);

struct PortRowView {
    std::string port;
    PortState state = PortState::Waiting;
    ProgressView progress;  // meaningful once the device asked for a block
    bool started = false;   // the device asked for something
};

}  // namespace nosk::cli
