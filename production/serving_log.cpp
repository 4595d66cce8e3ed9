/*
 * Turns servings and command results into JSON, and JSON into log lines or environment variables.
 * RecordJson describes a serving, RecordEnvironment hands that record to the command, and
 * CommandJson describes how the command went. ServingLog appends records under a lock, since
 * several threads may write; Open takes no lock and must be done before they start.
 */
#include "production/serving_log.h"

#include <cctype>
#include <cmath>

namespace nosk::cli {

using json = nlohmann::ordered_json;

json RecordJson(const ServingRecord& r) {
    const ServingFigures& f = r.figures;
    // Two decimals, and 100 only when every byte came.
    double percent = f.length == 0 ? (f.complete ? 100.0 : 0.0)
                                   : std::floor(10000.0 * static_cast<double>(f.covered) / static_cast<double>(f.length)) / 100.0;
    // Rounding down keeps 99999 of 100000 bytes at 99.99. This line covers an incomplete serving
    // whose covered bytes still reach the length.
    if (!f.complete && percent >= 100.0) percent = 99.99;
    json j = {
        {"kind", "serving"},
        {"serving_id", r.id},
        {"port", r.port},
        {"device", r.device},
        {"serial", r.serial.empty() ? json(nullptr) : json(r.serial)},
        {"start", FormatUtcIso(f.start)},
        {"end", FormatUtcIso(f.end)},
        {"file", r.file},
        {"size", r.size},
        {"sha256", r.sha256},
        {"bytes_served", f.bytes},
        {"covered_bytes", f.covered},
        {"coverage_percent", percent},
        {"blocks", f.blocks},
        {"retries", f.retries},
        {"write_errors", f.writeErrors},
        {"time_requests", f.timeRequests},
        {"result", ResultName(r.result)},
    };
    if (!r.reason.empty()) j["reason"] = r.reason;
    return j;
}

json CommandJson(const CommandRun& run) {
    json j = {{"command", run.command}};
    // A command that never started has just its text and the error, with no exit code or output.
    if (!run.started) {
        j["error"] = run.error;
        return j;
    }
    // Always present once started, null when there is no exit code, as after a signal.
    j["exit_code"] = run.exitCode ? json(*run.exitCode) : json(nullptr);
    if (run.signal) j["signal"] = *run.signal;
    j["timed_out"] = run.timedOut;
    if (run.stopped) j["stopped"] = true;
    j["seconds"] = std::round(run.seconds * 1000.0) / 1000.0;
    j["output"] = run.output;
    if (run.outputCut) j["output_cut"] = true;
    return j;
}

std::vector<std::pair<std::string, std::string>> RecordEnvironment(const json& record) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& [key, value] : record.items()) {
        if (value.is_object() || value.is_array()) continue;
        std::string name = "NOSK_";
        // The key serving_id becomes NOSK_SERVING_ID. A null value gives an empty variable, and
        // numbers are written as in JSON.
        for (const char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string text;
        if (value.is_string())
            text = value.get<std::string>();
        else if (!value.is_null())
            text = value.dump();
        // An environment string ends at its first NUL.
        std::erase(text, '\0');
        env.emplace_back(std::move(name), std::move(text));
    }
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them. NULs need
    // no removal here, as JSON escapes them.
    std::string whole = record.dump(-1, ' ', false, json::error_handler_t::replace);
    env.emplace_back("NOSK_RECORD", std::move(whole));
    return env;
}

std::string ServingLog::Open(const std::string& path) { return m_file.Open(path); }

std::string ServingLog::Append(const json& record) {
    // Built before locking, so the lock is held for the append alone.
    const std::string line = JsonLine(record);
    std::lock_guard lock(m_lock);
    return m_file.Append(line);
}

}  // namespace nosk::cli
