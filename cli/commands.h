// The subcommands of `nosk`. Each returns the process exit status:
// 0 success, 1 failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/line_settings.h"

namespace nosk::cli {

struct ServeOptions {
    std::vector<std::string> ports;     // named by the user, each served
    std::vector<std::string> patterns;  // globs: every port that matches is served
    bool wait = false;  // wait for ports that are not there yet, or went away
    std::string file;
    bool quiet = false;
    bool force = false;  // serve on the system console's port too
    std::optional<std::string> trace;  // the wire trace's file; "-" for stderr
    // The production line's options.
    std::optional<std::string> log;  // JSON Lines, one record per serving
    bool untilComplete = false;      // one port: end once its device has the whole image
    std::optional<std::uint64_t> count;  // end after this many complete servings
    std::optional<std::chrono::seconds> idleExit;  // end once no request came for this long
    // A board is done once it has every byte and its line has been quiet
    // this long: a retry of its last block is still answered.
    std::chrono::milliseconds settle{2000};
    std::optional<std::string> onComplete;  // run after each complete serving
    std::chrono::seconds onCompleteTimeout{60};
    std::optional<std::string> status;  // ADDRESS:PORT of the status server
    std::uint32_t baud = serial::FIXED_LINE.baudRate;  // the line's rate, 8-N-1 as ever
    // Whether any of them was given: they are served by the many-port server.
    bool Line() const {
        return log || untilComplete || count || idleExit || onComplete || status;
    }
};

struct FetchOptions {
    std::string port;
    std::uint32_t length = 0;
    std::uint32_t offset = 0;
    std::uint16_t block = 1024;
    std::string out;
    int timeoutMs = 2000;
    int retries = 3;
    bool quiet = false;
    bool force = false;  // fetch on the system console's port too
    std::uint32_t baud = serial::FIXED_LINE.baudRate;
};

struct DemoOptions {
    std::string file;  // empty: a generated sample image
    std::uint16_t block = 65535;
    bool quiet = false;
    std::uint32_t baud = serial::FIXED_LINE.baudRate;
};

// NOSK_SYS_ROOT and NOSK_DEV_ROOT, where set, stand for /sys and /dev in
// `ports` and in serve's console check, so that tests can lay out a fake
// tree.
// One port, named, not waited for: the original single-port server with its
// live bar. Anything more: the many-port server with a line per port.
int RunServe(const ServeOptions& options);
// A file that cannot be served, said as the command's other messages are
// (the loader's text is a sentence for a message box).
std::string LoadProblem(std::string message);
int RunServeMany(const ServeOptions& options);
int RunFetch(const FetchOptions& options);
int RunPorts();
int RunDemo(const DemoOptions& options);

}  // namespace nosk::cli
