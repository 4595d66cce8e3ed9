// Runs the command given to --on-complete: through the system's shell on
// POSIX (sh -c), as a command line on Windows, with the record's fields in
// its environment (never pasted into the command), its output collected and
// a time limit on it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "production/serving_log.h"

namespace nosk::cli {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The most output kept; the rest is read and dropped.
inline constexpr std::size_t kCommandOutputCap = 64 * 1024;
// After asking a command to end, how long before it and its children are
// killed outright.
inline constexpr std::chrono::seconds kCommandGrace{2};

// Runs `command` with `env` added to this process's environment and waits
// for it. A command still running after `timeout`, or when `stop` is
// requested, is ended with everything it started.
// For a command that could not be started on Windows: when it names one of
// cmd's own commands (echo, copy, ...) or holds a %NAME%, what to write
// instead ("cmd /c ..."); else empty.
std::string CmdHint(const std::string& command);

CommandRun RunCommand(const std::string& command, const Environment& env, std::chrono::milliseconds timeout,
                      std::stop_token stop);

}  // namespace nosk::cli
