#include "cli/platform_text.h"

namespace nosk::cli {

const HelpText& PlatformHelp() {
    static const HelpText text{
        "Serial device: a path such as /dev/ttyUSB0, COM1 to COM4, or a port over the network: "
        "rfc2217://HOST:PORT (a serial device server such as ser2net), tcp://HOST:PORT (raw) or TELNET",
        "COM1 to COM4 are /dev/ttyS0 to /dev/ttyS3 (Linux has no COM names of its own); COM5 to COM9 and TELNET "
        "stand for the network port, which opens NOSK_TELNET=rfc2217://HOST:PORT when that is set.\n"
        "NOSK_COM_DIR=DIR makes COMn mean DIR/COMn.",
        "Serve every port whose path matches GLOB, such as '/dev/serial/by-id/usb-FTDI*' (quote it); "
        "ports that appear later are served too",
        "Run COMMAND after each complete serving (sh -c), with the record in its environment: NOSK_PORT, "
        "NOSK_SERIAL, NOSK_RESULT, ... and NOSK_RECORD; its exit status and output go to the record",
        "Serve FILE (or a sample) over a pty pair and fetch it back",
        "List the serial ports of this machine; marks the system console's",
        true,
    };
    return text;
}

const char* ExamplePort() { return "/dev/ttyUSB0"; }

std::string SetVariable(const std::string& name, const std::string& value) {
    return "set " + name + "=" + value;
}

const char* PermissionAdvice() {
    return "add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again";
}

}  // namespace nosk::cli
