#include "net/telnet.h"

#include <algorithm>

namespace nosk::serial {

namespace telnet {

void Escape(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + data.size() + data.size() / 64);
    for (const std::uint8_t b : data) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
}

std::size_t WholeBytesIn(std::span<const std::uint8_t> data, std::size_t sent) {
    std::size_t used = 0, n = 0;
    for (const std::uint8_t b : data) {
        used += b == IAC ? 2 : 1;
        if (used > sent) break;
        ++n;
    }
    return n;
}

std::vector<std::uint8_t> ComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> out{IAC, SB, OPT_COM_PORT, command};
    Escape(value, out);
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

std::vector<std::uint8_t> ComPortCommand(std::uint8_t command, std::uint8_t value) {
    return ComPortCommand(command, std::span<const std::uint8_t>(&value, 1));
}

std::optional<LineCommands> LineSettingsCommands(const LineSettings& s, std::string& error) {
    LineCommands c;
    if (s.baudRate == 0) {
        error = "0 baud";  // 0 asks the server for its rate instead of setting one
        return std::nullopt;
    }
    if (s.dataBits < 5 || s.dataBits > 8) {
        error = std::to_string(s.dataBits) + " data bits (5 to 8 only)";
        return std::nullopt;
    }
    c.baud = s.baudRate;
    c.dataSize = s.dataBits;
    switch (s.parity) {
        case Parity::None: c.parity = 1; break;
        case Parity::Odd: c.parity = 2; break;
        case Parity::Even: c.parity = 3; break;
        case Parity::Mark: c.parity = 4; break;
        case Parity::Space: c.parity = 5; break;
    }
    switch (s.stopBits) {
        case StopBits::One: c.stopSize = 1; break;
        case StopBits::Two: c.stopSize = 2; break;
        case StopBits::OneAndHalf: c.stopSize = 3; break;
    }
    std::uint8_t flow = CONTROL_NO_FLOW;
    const int handshakes = Has(s.flow, FlowControl::RtsCts) + Has(s.flow, FlowControl::XonXoff) +
                           Has(s.flow, FlowControl::DtrDsr);
    if (handshakes > 1) {
        error = "more than one handshake at a time";
        return std::nullopt;
    }
    if (Has(s.flow, FlowControl::RtsCts)) flow = CONTROL_HARDWARE;
    if (Has(s.flow, FlowControl::XonXoff)) flow = CONTROL_XON_XOFF;
    if (Has(s.flow, FlowControl::DtrDsr)) flow = CONTROL_DSR_FLOW;

    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(c.baud >> 24), static_cast<std::uint8_t>(c.baud >> 16),
                                  static_cast<std::uint8_t>(c.baud >> 8), static_cast<std::uint8_t>(c.baud)};
    auto append = [&](const std::vector<std::uint8_t>& cmd) { c.bytes.insert(c.bytes.end(), cmd.begin(), cmd.end()); };
    append(ComPortCommand(SET_BAUDRATE, baud));
    append(ComPortCommand(SET_DATASIZE, c.dataSize));
    append(ComPortCommand(SET_PARITY, c.parity));
    append(ComPortCommand(SET_STOPSIZE, c.stopSize));
    append(ComPortCommand(SET_CONTROL, flow));
    return c;
}

namespace {

// Options we take on either side; everything else is declined.
bool Wanted(std::uint8_t option, bool ours) {
    if (option == OPT_BINARY || option == OPT_SGA) return true;
    return ours && option == OPT_COM_PORT;
}

void Say(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
    out.push_back(IAC);
    out.push_back(verb);
    out.push_back(option);
}

}  // namespace

Receiver::Receiver() { m_sub.reserve(kMaxSub); }

std::vector<std::uint8_t> Receiver::Offers() {
    std::vector<std::uint8_t> out;
    for (const std::uint8_t option : {OPT_BINARY, OPT_SGA, OPT_COM_PORT}) {
        if (!m_us[option].on && !m_us[option].asked) {
            m_us[option].asked = true;
            Say(out, WILL, option);
        }
    }
    for (const std::uint8_t option : {OPT_BINARY, OPT_SGA}) {
        if (!m_him[option].on && !m_him[option].asked) {
            m_him[option].asked = true;
            Say(out, DO, option);
        }
    }
    return out;
}

Receiver::ComPort Receiver::ComPortState() const {
    const auto& s = m_us[OPT_COM_PORT];
    if (s.on) return ComPort::Agreed;
    if (s.refused) return ComPort::Refused;
    return ComPort::Pending;
}

// The rules of RFC 1143 in short: answer only what would change an option's
// state, and never answer an answer, so that two ends cannot loop.
void Receiver::Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& replies) {
    const bool aboutUs = verb == DO || verb == DONT;
    OptionState& s = aboutUs ? m_us[option] : m_him[option];
    const bool enable = verb == DO || verb == WILL;
    if (enable) {
        if (s.on) return;
        if (Wanted(option, aboutUs)) {
            s.on = true;
            s.refused = false;
            if (!s.asked) Say(replies, aboutUs ? WILL : DO, option);
            s.asked = false;
        } else {
            // Declined every time it is asked: a peer that keeps asking gets
            // one answer per question, no more.
            s.asked = false;
            Say(replies, aboutUs ? WONT : DONT, option);
        }
        return;
    }
    if (s.on) {
        s.on = false;
        if (!s.asked) Say(replies, aboutUs ? WONT : DONT, option);
    } else if (s.asked) {
        s.refused = true;  // our offer, declined
    }
    s.asked = false;
}

void Receiver::SubDone() {
    if (m_subCut || m_sub.size() < 2 || m_sub[0] != OPT_COM_PORT) return;
    const std::uint8_t command = m_sub[1];
    const std::span<const std::uint8_t> value(m_sub.data() + 2, m_sub.size() - 2);
    if (command <= SERVER_OFFSET) return;  // not an answer from a server
    const auto one = [&]() -> std::optional<std::uint8_t> {
        if (value.size() != 1) return std::nullopt;
        return value[0];
    };
    switch (command - SERVER_OFFSET) {
        case SET_BAUDRATE:
            if (value.size() == 4)
                m_line.baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                              (std::uint32_t{value[2]} << 8) | value[3];
            break;
        case SET_DATASIZE: m_line.dataSize = one(); break;
        case SET_PARITY: m_line.parity = one(); break;
        case SET_STOPSIZE: m_line.stopSize = one(); break;
        case SET_CONTROL: m_line.control = one(); break;
        case NOTIFY_LINESTATE: m_line.lineState = one(); break;
        case NOTIFY_MODEMSTATE: m_line.modemState = one(); break;
        case PURGE_DATA: ++m_line.purgeAnswers; break;
        default: break;
    }
}

void Receiver::Receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                       std::vector<std::uint8_t>& replies) {
    for (const std::uint8_t b : in) {
        switch (m_state) {
            case State::Data:
                if (b == IAC)
                    m_state = State::Iac;
                else
                    data.push_back(b);
                break;
            case State::Iac:
                if (b == IAC) {
                    data.push_back(IAC);
                    m_state = State::Data;
                } else if (b >= WILL) {
                    m_verb = b;
                    m_state = State::Verb;
                } else if (b == SB) {
                    m_sub.clear();
                    m_subCut = false;
                    m_state = State::Sub;
                } else {
                    m_state = State::Data;  // NOP, GA, a stray SE, ...: nothing to do
                }
                break;
            case State::Verb:
                Negotiate(m_verb, b, replies);
                m_state = State::Data;
                break;
            case State::Sub:
                if (b == IAC) {
                    m_state = State::SubIac;
                } else if (m_sub.size() < kMaxSub) {
                    m_sub.push_back(b);
                } else {
                    m_subCut = true;
                }
                break;
            case State::SubIac:
                if (b == IAC) {
                    if (m_sub.size() < kMaxSub)
                        m_sub.push_back(IAC);
                    else
                        m_subCut = true;
                    m_state = State::Sub;
                } else if (b == SE) {
                    SubDone();
                    m_state = State::Data;
                } else {
                    // A command inside a subnegotiation ends it unfinished;
                    // the command itself still counts.
                    m_state = State::Iac;
                    const std::uint8_t again[1] = {b};
                    Receive(again, data, replies);
                }
                break;
        }
    }
}

}  // namespace telnet
}  // namespace nosk::serial
