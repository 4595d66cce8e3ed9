// The subcommands of `nosk`. Each returns the process exit status:
// 0 success, 1 failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/serve_options.h"

namespace nosk::cli {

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
int RunFetch(const FetchOptions& options);
int RunPorts();
int RunDemo(const DemoOptions& options);

}  // namespace nosk::cli
