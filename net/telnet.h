// The Telnet side of a serial port reached over the network: the byte
// stream's escaping, the
// receiver that takes Telnet commands out of it, option negotiation, and the
// Com Port Control commands (RFC 2217) that set the far end's line.
// No system calls here: the sockets are in the platform files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "line/line_settings.h"

namespace nosk::serial {

namespace telnet {

inline constexpr std::uint8_t SE = 240;
inline constexpr std::uint8_t NOP = 241;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t IAC = 255;

inline constexpr std::uint8_t OPT_BINARY = 0;
inline constexpr std::uint8_t OPT_ECHO = 1;
inline constexpr std::uint8_t OPT_SGA = 3;
inline constexpr std::uint8_t OPT_COM_PORT = 44;

// Com Port Control commands, client to server; the server answers with the
// same command plus SERVER_OFFSET.
inline constexpr std::uint8_t SET_BAUDRATE = 1;
inline constexpr std::uint8_t SET_DATASIZE = 2;
inline constexpr std::uint8_t SET_PARITY = 3;
inline constexpr std::uint8_t SET_STOPSIZE = 4;
inline constexpr std::uint8_t SET_CONTROL = 5;
inline constexpr std::uint8_t NOTIFY_LINESTATE = 6;
inline constexpr std::uint8_t NOTIFY_MODEMSTATE = 7;
inline constexpr std::uint8_t PURGE_DATA = 12;
inline constexpr std::uint8_t SERVER_OFFSET = 100;

// SET-CONTROL values.
inline constexpr std::uint8_t CONTROL_NO_FLOW = 1;
inline constexpr std::uint8_t CONTROL_XON_XOFF = 2;
inline constexpr std::uint8_t CONTROL_HARDWARE = 3;
inline constexpr std::uint8_t CONTROL_DTR_ON = 8;
inline constexpr std::uint8_t CONTROL_DTR_OFF = 9;
inline constexpr std::uint8_t CONTROL_RTS_ON = 11;
inline constexpr std::uint8_t CONTROL_RTS_OFF = 12;
inline constexpr std::uint8_t CONTROL_DSR_FLOW = 19;
// PURGE-DATA values.
inline constexpr std::uint8_t PURGE_RECEIVE = 1;
inline constexpr std::uint8_t PURGE_TRANSMIT = 2;
inline constexpr std::uint8_t PURGE_BOTH = 3;

// Appends `data` to `out` with every 0xFF doubled.
void Escape(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
// How many bytes of `data` a prefix of `sent` bytes of its escaped form
// carries whole.
std::size_t WholeBytesIn(std::span<const std::uint8_t> data, std::size_t sent);

// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
std::vector<std::uint8_t> ComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value);
std::vector<std::uint8_t> ComPortCommand(std::uint8_t command, std::uint8_t value);

// The line settings as SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE
// and SET-CONTROL (flow control), in that order; nullopt with `error` set
// for what RFC 2217 cannot express.
struct LineCommands {
    std::vector<std::uint8_t> bytes;
    std::uint32_t baud = 0;
    std::uint8_t dataSize = 0, parity = 0, stopSize = 0;
};
std::optional<LineCommands> LineSettingsCommands(const LineSettings& settings, std::string& error);

// What the server said about its line: its answers to our SET commands and
// its notifications. Each answer is kept until cleared.
struct ServerLine {
    std::optional<std::uint32_t> baud;
    std::optional<std::uint8_t> dataSize, parity, stopSize, control;
    std::optional<std::uint8_t> lineState, modemState;
    std::size_t purgeAnswers = 0;
};

// Reads the byte stream from a Telnet server: data bytes go to the caller,
// commands are taken out and answered. Whatever the bytes say, nothing is
// read or written outside a buffer and the answers stay few: at most one
// per negotiation command received.
class Receiver {
public:
    Receiver();

    // The offers a client opens with: binary both ways, suppress go-ahead,
    // and the Com Port Control option (ours).
    std::vector<std::uint8_t> Offers();

    // Takes `in`, appends its data bytes to `data` and answers to `replies`.
    void Receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                 std::vector<std::uint8_t>& replies);

    // Negotiation outcome of the Com Port Control option: agreed (the server
    // said DO), refused (DONT), or not yet answered.
    enum class ComPort { Pending, Agreed, Refused };
    ComPort ComPortState() const;
    // Whether the server will send binary (untranslated) data.
    bool ServerBinary() const { return m_him[OPT_BINARY].on; }

    ServerLine& Line() { return m_line; }
    const ServerLine& Line() const { return m_line; }

    // Bytes of a subnegotiation kept; longer ones are cut (and so ignored).
    static constexpr std::size_t kMaxSub = 64;

private:
    struct OptionState {
        bool on = false;
        bool asked = false;  // we sent a request and wait for its answer
        bool refused = false;  // for ours: the server said DONT to our offer
    };
    enum class State { Data, Iac, Verb, Sub, SubIac };

    void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& replies);
    void SubDone();

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sub;
    bool m_subCut = false;
    std::array<OptionState, 256> m_us{};   // options on our side
    std::array<OptionState, 256> m_him{};  // options on the server's side
    ServerLine m_line;
};

}  // namespace telnet
}  // namespace nosk::serial
