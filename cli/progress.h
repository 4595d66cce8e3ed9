// Progress lines for the terminal: a live bar when stderr is a terminal,
// plain status lines otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nosk {

// "[#########...........]  45%  3.6/8.0 MiB  1.25 MiB/s"
std::string FormatProgressBar(std::uint64_t position, std::uint64_t length, double bytesPerSecond, int width = 24);
// "45% 3774873/8388608 bytes, 1.25 MiB/s"
std::string FormatProgressLine(std::uint64_t position, std::uint64_t length, double bytesPerSecond);
std::string FormatRate(double bytesPerSecond);

class ProgressReporter {
public:
    ProgressReporter(std::FILE* out, bool live, bool quiet);
    // Shows the position if it changed; the rate is over the time since the
    // last call that showed something.
    void Update(std::uint64_t position, std::uint64_t length);
    // Ends a live line so that the next message starts on its own line.
    void Finish();
    // Prints a message on a line of its own.
    void Message(const std::string& text);

private:
    std::FILE* m_out;
    bool m_live;
    bool m_quiet;
    bool m_lineOpen = false;
    std::uint64_t m_lastPosition = 0;
    std::chrono::steady_clock::time_point m_lastTime = std::chrono::steady_clock::now();
    double m_rate = 0;
};

}  // namespace nosk
