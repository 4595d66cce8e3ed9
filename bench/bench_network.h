// The device check through ser2net (RFC 2217) on the loopback, beside the
// same check on a local pty: link round trips on a fast pty, and line
// efficiency at 115,200 baud in 65,535-byte blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace nosk::bench {

struct NetworkConfig {
    std::string nosk;
    int reps = 5;        // of the round-trip measurement
    int lineReps = 3;    // of the line-rate fetch
    int roundTrips = 2000;
    std::string dir;     // for ser2net's configuration and the logs
};

struct NetworkResults {
    // [0] through ser2net, [1] local pty, [2] through ser2net without its
    // wait for more characters (chardelay: false); line rate: [0] and [1]
    std::vector<double> p50[3], p99[3];
    std::vector<double> eff64k[2];  // percent
    std::uint32_t lineBytes = 0;
    std::string ser2netVersion;
};

// Runs both measurements; throws std::runtime_error when ser2net is missing
// or a transfer fails.
NetworkResults NetworkPhase(const NetworkConfig& cfg, const std::string& file, std::span<const std::uint8_t> bytes);

// The table's rows (figure, ours, reference, ratio, target, result) and a note.
using RowPrinter = std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&)>;
void PrintNetworkRows(const NetworkResults& r, const RowPrinter& row);
void PrintNetworkNotes(const NetworkResults& r);

}  // namespace nosk::bench
