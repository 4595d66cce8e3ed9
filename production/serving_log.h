// The record of each serving as JSON, and the log of them: one JSON object
// per line (JSON Lines), appended whole when the serving ends.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "production/append_file.h"
#include "status/status_view.h"
#include "service/serving_record.h"

namespace nosk::cli {

// What the command run after a complete serving did.
struct CommandRun {
    std::string command;
    bool started = false;
    std::string error;                // why it could not be started
    std::optional<int> exitCode;      // when it exited
    std::optional<int> signal;        // when a signal ended it
    bool timedOut = false;            // ended after its time-out
    bool stopped = false;             // ended because the server stopped
    double seconds = 0;
    std::string output;               // stdout and stderr, as they came
    bool outputCut = false;           // more came than is kept
};

nlohmann::ordered_json RecordJson(const ServingRecord& record);
nlohmann::ordered_json CommandJson(const CommandRun& run);

// The record's fields as the command run after a serving gets them:
// NOSK_PORT, NOSK_SERIAL, NOSK_RESULT, ... one per field, and NOSK_RECORD
// with the whole record as JSON.
std::vector<std::pair<std::string, std::string>> RecordEnvironment(const nlohmann::ordered_json& record);

class ServingLog {
public:
    // Empty on success, else why the file cannot be written.
    std::string Open(const std::string& path);
    // Safe from any thread. Empty on success, else why the record was lost.
    std::string Append(const nlohmann::ordered_json& record);

private:
    std::mutex m_lock;
    AppendFile m_file;
};

}  // namespace nosk::cli
