#include "cli/platform_text.h"

namespace nosk::cli {

const HelpText& PlatformHelp() {
    static const HelpText text{
        "Serial port: COM1, COM7, COM12, ... (nosk ports lists them), or a port over the network: "
        "rfc2217://HOST:PORT (a serial device server), tcp://HOST:PORT (raw) or TELNET",
        "COM names are the ports of that name, in any case (com7 is COM7). TELNET is the network port: "
        "the address in NOSK_TELNET when that is set (set NOSK_TELNET=rfc2217://HOST:PORT in cmd, "
        "$env:NOSK_TELNET=\"rfc2217://HOST:PORT\" in PowerShell), else the \\\\.\\TELNET device.",
        "Serve every port whose name matches GLOB, such as COM1? or COM* (in cmd, no quotes); "
        "ports that appear later are served too",
        "Run COMMAND after each complete serving (a program and its arguments; cmd /c for cmd's own commands), "
        "with the record in its environment: NOSK_PORT, NOSK_SERIAL, NOSK_RESULT, ... and NOSK_RECORD; its exit "
        "status and output go to the record",
        "Serve FILE (or a sample) over a virtual cable (a named pipe pair) and fetch it back",
        "List the serial ports of this machine with their names in Device Manager",
        false,
    };
    return text;
}

const char* ExamplePort() { return "COM7"; }

std::string SetVariable(const std::string& name, const std::string& value) {
    return "set " + name + "=" + value + " in cmd ($env:" + name + "=\"" + value + "\" in PowerShell)";
}

const char* PermissionAdvice() {
    return "close the program that holds it, or run nosk as a user allowed to use the port";
}

}  // namespace nosk::cli
