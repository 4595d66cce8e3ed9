// Line settings of a serial port, and the one set this tool serves with.
#pragma once

#include <cstdint>
#include <string>

namespace nosk::serial {

// The values are the codes a port-settings record carries.
enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : std::uint8_t { One = 0, OneAndHalf = 1, Two = 2 };

// Handshakes, which may be combined.
enum class FlowControl : std::uint8_t { None = 0, DtrDsr = 0x01, RtsCts = 0x02, XonXoff = 0x04 };
constexpr FlowControl operator|(FlowControl a, FlowControl b) {
    return static_cast<FlowControl>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool Has(FlowControl set, FlowControl one) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(one)) != 0;
}

struct LineSettings {
    std::uint32_t baudRate = 0;
    std::uint8_t dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    FlowControl flow = FlowControl::None;
    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// What the device expects: 115,200 baud, 8 data bits, no parity, one stop
// bit, no flow control (DTR and RTS are held up while the port is open).
inline constexpr LineSettings FIXED_LINE{115200, 8, Parity::None, StopBits::One, FlowControl::None};

// "115200 8-N-1", with the handshakes after it when there are any.
std::string Describe(const LineSettings& settings);

}  // namespace nosk::serial
