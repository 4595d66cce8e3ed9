/*
 * Builds the text piece by piece: 9600 baud, 7 data bits, even parity, two stop bits and RTS/CTS
 * give "9600 7-E-2 RTS/CTS".
 */
#include "line/line_settings.h"

namespace nosk::serial {

std::string Describe(const LineSettings& s) {
    // Indexed by Parity's numeric value, so the letters must keep the enum's order.
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const auto p = static_cast<std::size_t>(s.parity);
    std::string text = std::to_string(s.baudRate) + " " + std::to_string(s.dataBits) + "-" +
                       (p < sizeof kParity ? kParity[p] : '?') + "-";
    // A value outside the enum adds nothing after the dash.
    switch (s.stopBits) {
        case StopBits::One: text += "1"; break;
        case StopBits::OneAndHalf: text += "1.5"; break;
        case StopBits::Two: text += "2"; break;
    }
    if (Has(s.flow, FlowControl::RtsCts)) text += " RTS/CTS";
    if (Has(s.flow, FlowControl::DtrDsr)) text += " DTR/DSR";
    if (Has(s.flow, FlowControl::XonXoff)) text += " XON/XOFF";
    return text;
}

}  // namespace nosk::serial
