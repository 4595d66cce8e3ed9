// The names of network serial ports: rfc2217://HOST:PORT (Telnet Com Port
// Control) and tcp://HOST:PORT (a raw byte stream).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nosk::serial {

struct NetworkAddress {
    bool telnet = true;  // rfc2217://; false for tcp://, a raw byte stream
    std::string host;    // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
};

// Whether the name is written as a network port (rfc2217:// or tcp://),
// well formed or not.
bool IsNetworkAddress(std::string_view name);
// The address in a network port name; nullopt with `error` saying what is
// wrong ("no port number", ...).
std::optional<NetworkAddress> ParseNetworkAddress(std::string_view name, std::string& error);

}  // namespace nosk::serial
