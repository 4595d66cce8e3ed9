// Names of serial ports: the numbered "COMn" names the dialog offers, and
// the device paths they stand for on this system. The dialog and the command
// read a COM name the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nosk::serial {

// The number of a "COMn" name (n up to three digits, "com7" as well as
// "COM7", as Windows reads them), or nullopt for any other name.
std::optional<int> ComNumber(std::string_view name);
// Whether COMn stands for the network port in the dialog's fixed list.
bool IsNetworkPortNumber(int n);

// "COMn", except that 5 to 9 are the network port "\\.\TELNET".
std::string BuildPortName(std::uint8_t portNo);

// Whether the name is a COM name that stands for the network port on this
// system: COM5 to COM9 on Linux, which has no COM names of its own; none on
// Windows, where every COM name is the port of that name.
bool IsNetworkPortName(const std::string& portName);

// The device path to open for a port name; nullopt where the name stands for
// no device on this system ("COM0" anywhere).
// "TELNET" and "\\.\TELNET" (and on Linux COM5 to COM9) are the network
// port: they open the address in $NOSK_TELNET (rfc2217://HOST:PORT or
// tcp://HOST:PORT) when it holds one.
// Otherwise, on Linux COM1 to COM4 and COM10 on are /dev/ttyS(n-1), or
// $NOSK_COM_DIR/COMn when that variable names a folder (a place to point the
// numbered names at other devices, such as USB adapters or test ptys); the
// network port stands for nothing. On Windows COMn is "\\.\COMn" and the
// network port without $NOSK_TELNET is the "\\.\TELNET" device. Any other
// name, network addresses included, is taken as it stands.
std::optional<std::string> ResolveDevicePath(const std::string& portName);

// The device a path from ResolveDevicePath opens, as the system names it, so
// that one device given under two names is known as one, and records name
// it as the user knows it: on Linux the path with its links followed; on
// Windows a COM port is "COM3" ("\\.\COM3" is no file: the file system
// would take it for a relative path), any other name as it stands.
std::string DeviceName(const std::string& devicePath);

// The name with what it opens when that says more ("COM3 (/dev/ttyS2)"),
// else the name alone ("COM7", "/dev/ttyUSB0").
std::string PortLabel(const std::string& portName);

// Whether the name stands for the network port: "TELNET", "\\.\TELNET",
// and the COM names IsNetworkPortName takes.
bool IsNetworkPort(const std::string& portName);
// Whether the name opens a port over the network: an address as it stands,
// or a name that stands for one (COM5 to COM9 with NOSK_TELNET set).
bool OpensNetworkPort(const std::string& portName);
// The address in $NOSK_TELNET when it is a network port's address (whether
// it is well formed is for the opening to tell); nullopt when it is unset
// or something else.
std::optional<std::string> NetworkPortAddress();
// $NOSK_TELNET as it stands, empty when unset: for messages.
std::string NetworkPortSetting();

}  // namespace nosk::serial
