#include "net/network_address.h"

#include <charconv>

namespace nosk::serial {

namespace {

constexpr std::string_view kTelnetScheme = "rfc2217://";
constexpr std::string_view kRawScheme = "tcp://";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Built by appending: "'" + string trips a false -Wrestrict in GCC 12.
std::string Quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    out.append(s);
    out.push_back('\'');
    return out;
}

}  // namespace

bool IsNetworkAddress(std::string_view name) { return StartsWith(name, kTelnetScheme) || StartsWith(name, kRawScheme); }

std::optional<NetworkAddress> ParseNetworkAddress(std::string_view name, std::string& error) {
    NetworkAddress a;
    std::string_view rest;
    if (StartsWith(name, kTelnetScheme)) {
        rest = name.substr(kTelnetScheme.size());
    } else if (StartsWith(name, kRawScheme)) {
        a.telnet = false;
        rest = name.substr(kRawScheme.size());
    } else {
        error = "not a network port (write rfc2217://HOST:PORT or tcp://HOST:PORT)";
        return std::nullopt;
    }
    // A trailing slash is how such addresses are often pasted.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host, port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "unclosed [ in the host";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        const auto after = rest.substr(close + 1);
        if (after.empty() || after.front() != ':') {
            error = "no port number after the host (write HOST:PORT)";
            return std::nullopt;
        }
        port = after.substr(1);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            error = "no port number after the host (write HOST:PORT)";
            return std::nullopt;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            error = "an IPv6 address needs brackets: [ADDRESS]:PORT";
            return std::nullopt;
        }
    }
    if (host.empty()) {
        error = "no host before the port number";
        return std::nullopt;
    }
    if (host.find_first_of("/?#@ \t") != std::string_view::npos) {
        error = Quoted(host) + " is not a host name";
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
        error = Quoted(port) + " is not a port number (1 to 65535)";
        return std::nullopt;
    }
    a.host = std::string(host);
    a.port = static_cast<std::uint16_t>(value);
    return a;
}

}  // namespace nosk::serial
