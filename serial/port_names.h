// Names of serial ports: the numbered "COMn" names the dialog offers, and
// the device paths they stand for on this system. The dialog and the command
// read a COM name the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nosk::serial {

// The number of a "COMn" name (n up to three digits), or nullopt for any
// other name.
std::optional<int> ComNumber(std::string_view name);
// Whether COMn stands for the network port rather than a serial line.
bool IsNetworkPortNumber(int n);

// "COMn", except that 5 to 9 are the network port "\\.\TELNET".
std::string BuildPortName(std::uint8_t portNo);

// Whether the name is one of COM5 to COM9, which stand for the network port
// rather than a serial line.
bool IsNetworkPortName(const std::string& portName);

// The device path to open for a port name; nullopt where the name stands for
// no device on this system ("COM0" anywhere).
// On Linux COM1 to COM4 and COM10 on are /dev/ttyS(n-1), or $NOSK_COM_DIR/COMn
// when that variable names a folder (a place to point the numbered names at
// other devices, such as USB adapters or test ptys); COM5 to COM9, which are
// the network port, and "\\.\TELNET" stand for nothing. Any other name is
// taken as a path as it stands.
// On Windows COM5 to COM9 open the network port "\\.\TELNET", and every other
// name is opened as it stands.
std::optional<std::string> ResolveDevicePath(const std::string& portName);

}  // namespace nosk::serial
