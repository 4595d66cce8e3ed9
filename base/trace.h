// A wire trace: one line per event on the line (requests, replies, dropped
// bytes, write errors), for bringing up a new device. Off unless a sink is
// given; then each event costs one formatted line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nosk::serial {

class Trace {
public:
    virtual ~Trace() = default;
    // One event, without its time stamp or line end. Called from the
    // watcher's thread; a sink that is shared must take care of that.
    virtual void Line(std::string_view text) = 0;
};

// "02 01 03"
std::string Hex(std::span<const std::uint8_t> bytes);

}  // namespace nosk::serial
