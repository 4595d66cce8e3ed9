// Serving or fetching on the system console's port would send kernel
// messages to the device and its bytes to a login prompt. The command and
// the dialog ask the same question of the same system tree.
#pragma once

#include <optional>
#include <string>

namespace nosk::serial {

// /sys and /dev, or NOSK_SYS_ROOT and NOSK_DEV_ROOT where set, so that tests
// can lay out a fake tree.
std::string SysRoot();
std::string DevRoot();

// Whether `port` (a path, a link to one, or a COM name) is the system
// console's port, as the system under those roots tells. Opens nothing.
bool IsConsolePort(const std::string& port, const std::string& sysRoot = SysRoot(),
                   const std::string& devRoot = DevRoot());

// What to tell the user when `port` is the console's port; nullopt when it
// is not. `doing` is "serving", `verb` is "serve".
std::optional<std::string> ConsoleRefusal(const std::string& port, const std::string& doing, const std::string& verb);

}  // namespace nosk::serial
