// Names of serial ports: the numbered "COMn" names the dialog offers, and
// the device paths they stand for on this system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nosk::serial {

// "COM1" to "COM4"; every higher number is the network port "\\.\TELNET".
std::string BuildPortName(std::uint8_t portNo);

// The device path to open for a port name. "COMn" is /dev/ttyS(n-1), or
// $NOSK_COM_DIR/COMn when that variable names a folder (a place to point
// the numbered names at other devices, such as USB adapters or test ptys).
// Any other name is taken as a path as it stands. nullopt: the name stands
// for no device on this system ("\\.\TELNET", "COM0").
std::optional<std::string> ResolveDevicePath(const std::string& portName);

}  // namespace nosk::serial
