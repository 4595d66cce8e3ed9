// Serving or fetching on the system console's port would send kernel
// messages to the device and its bytes to a login prompt.
#pragma once

#include <optional>
#include <string>

namespace nosk::cli {

// /sys and /dev, or NOSK_SYS_ROOT and NOSK_DEV_ROOT where set, so that tests
// can lay out a fake tree.
std::string SysRoot();
std::string DevRoot();

// What to tell the user when `port` is the console's port; nullopt when it
// is not. `doing` is "serving", `verb` is "serve".
std::optional<std::string> ConsoleRefusal(const std::string& port, const std::string& doing, const std::string& verb);

}  // namespace nosk::cli
