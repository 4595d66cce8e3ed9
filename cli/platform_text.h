// Words that differ between the platforms: how ports are named, how a
// variable is set, what to do about a port refused. Each platform's help and
// messages speak its own terms.
#pragma once

#include <string>

namespace nosk::cli {

struct HelpText {
    const char* port;         // --port's help
    const char* portFooter;   // under serve's and fetch's options
    const char* glob;         // --ports' help
    const char* onComplete;   // --on-complete's help
    const char* demo;         // the demo command's line
    const char* ports;        // the ports command's line
    bool consoleFlag;         // whether --force (serve on the console's port) means anything here
};

const HelpText& PlatformHelp();

// A serial port's name as users here know it, for examples: "/dev/ttyUSB0".
const char* ExamplePort();

// How to set an environment variable to `value` here, as an instruction:
// "set NOSK_TELNET=rfc2217://HOST:PORT".
std::string SetVariable(const std::string& name, const std::string& value);

// What to do when opening a port was refused for want of permission.
const char* PermissionAdvice();

}  // namespace nosk::cli
