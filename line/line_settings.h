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

// The fixed line at another rate: what `--baud` asks for.
constexpr LineSettings LineAt(std::uint32_t baudRate) {
    LineSettings s = FIXED_LINE;
    s.baudRate = baudRate;
    return s;
}

// Bits one byte takes on the line: start bit, data, parity, stop bits
// (one and a half counted as two).
constexpr unsigned BitsPerByte(const LineSettings& s) {
    return 1u + s.dataBits + (s.parity != Parity::None ? 1u : 0u) + (s.stopBits == StopBits::One ? 1u : 2u);
}
// What the line carries at most, in bytes a second (11,520 at 115,200 8-N-1).
constexpr double LineBytesPerSecond(const LineSettings& s) {
    return static_cast<double>(s.baudRate) / BitsPerByte(s);
}

// Whether a driver that reads back `got` after being asked for `asked`
// runs the line at the asked rate: a UART divides its clock, so it may
// land a little off, and a frame still arrives whole within 2 %; a driver
// that cannot make the rate falls back to another one altogether.
constexpr bool RateTaken(std::uint32_t asked, std::uint32_t got) {
    const std::uint64_t diff = asked > got ? asked - got : got - asked;
    return diff * 50 <= asked;
}

// "115200 8-N-1", with the handshakes after it when there are any.
std::string Describe(const LineSettings& settings);

}  // namespace nosk::serial
