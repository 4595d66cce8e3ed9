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
// COM5 to COM9 and "\\.\TELNET" are the network port: they open the
// address in $NOSK_TELNET (rfc2217://HOST:PORT or tcp://HOST:PORT) when it
// holds one.
// Otherwise, on Linux COM1 to COM4 and COM10 on are /dev/ttyS(n-1), or
// $NOSK_COM_DIR/COMn when that variable names a folder (a place to point the
// numbered names at other devices, such as USB adapters or test ptys); the
// network port stands for nothing. Any other name, network addresses
// included, is taken as it stands.
// On Windows COM5 to COM9 open the network port "\\.\TELNET", and every other
// name is opened as it stands.
std::optional<std::string> ResolveDevicePath(const std::string& portName);

// Whether the name stands for the network port: COM5 to COM9 or "\\.\TELNET".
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
