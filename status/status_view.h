// What the status server shows: a snapshot of every port, taken by the
// serving loop and read by the server's threads, and its three renderings
// (JSON for /status, Prometheus text for /metrics, the page for /).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nosk::cli {

struct PortStatus {
    std::string port;
    std::string device;
    std::string serial;
    std::string state;  // "waiting", "serving", "gone", "busy", "failed"
    std::uint64_t position = 0;  // end of the block answered last in this serving
    std::uint64_t length = 0;
    std::uint64_t covered = 0;  // bytes of the file fetched in this serving
    bool complete = false;
    double rate = 0;  // bytes/s over the last few seconds; 0: not known
    std::optional<std::int64_t> quietSeconds;
    std::uint64_t bytesServed = 0;  // every serving since the server started
    std::uint64_t retries = 0;      // likewise
    std::uint64_t writeErrors = 0;  // likewise
    std::optional<double> sinceRequest;  // seconds since the device last sent a frame
    std::map<std::string, std::uint64_t> servings;  // records written, by result
    std::optional<nlohmann::ordered_json> lastRecord;
};

struct StatusSnapshot {
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
    std::string started;  // when the server started, UTC
    std::vector<PortStatus> ports;
};

// The results a record can have, in the order they are shown.
const std::vector<std::string>& ResultNames();
// The states a port can be in.
const std::vector<std::string>& StateNames();

// One line, with its newline; text that is no valid UTF-8 is replaced
// rather than refused.
std::string JsonLine(const nlohmann::ordered_json& value);

nlohmann::ordered_json StatusJson(const StatusSnapshot& snapshot, const std::string& now);
std::string MetricsText(const StatusSnapshot& snapshot);
// A label value as Prometheus' text format takes it: valid UTF-8, with
// backslash, double quote and line feed escaped.
std::string PrometheusLabel(const std::string& value);
// The page: rows with a bar each, refreshed from /status every second.
const std::string& StatusPage();

}  // namespace nosk::cli
