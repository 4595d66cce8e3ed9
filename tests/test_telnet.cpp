// The Telnet and Com Port Control (RFC 2217) byte handling, without sockets.
#include "net/network_address.h"
#include "net/telnet.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace nosk::serial;
using namespace nosk::serial::telnet;
using Bytes = std::vector<std::uint8_t>;

// Runs one Receive call into empty buffers. The replies given are overwritten, not appended to, so
// a vector reused across calls shows the last call's answers alone; a null pointer drops them. The
// receiver keeps its negotiation state from call to call.
Bytes Feed(Receiver& r, const Bytes& in, Bytes* replies = nullptr) {
    Bytes data, answers;
    r.Receive(in, data, answers);
    if (replies) *replies = answers;
    return data;
}

TEST(NetworkAddress, NamesAndWhatIsWrongWithThem) {
    // On a refused row telnet, host and port are fillers that nothing compares.
    struct Case {
        const char* name;
        bool ok;
        bool telnet;
        const char* host;
        std::uint16_t port;
        const char* error;  // part of the message when refused
    };
    const Case cases[] = {
        {"rfc2217://lab-server:4001", true, true, "lab-server", 4001, ""},
        {"tcp://127.0.0.1:2000", true, false, "127.0.0.1", 2000, ""},
        {"rfc2217://[::1]:7000/", true, true, "::1", 7000, ""},
        {"rfc2217://10.0.0.5:65535", true, true, "10.0.0.5", 65535, ""},
        {"rfc2217://lab-server", false, true, "", 0, "no port number"},
        {"rfc2217://:4001", false, true, "", 0, "no host"},
        {"tcp://host:0", false, false, "", 0, "not a port number"},
        {"tcp://host:65536", false, false, "", 0, "not a port number"},
        {"tcp://host:40x1", false, false, "", 0, "not a port number"},
        {"tcp://host:", false, false, "", 0, "not a port number"},
        {"rfc2217://::1:80", false, true, "", 0, "needs brackets"},
        {"rfc2217://[::1:80", false, true, "", 0, "unclosed ["},
        {"rfc2217://user@host:80", false, true, "", 0, "not a host name"},
        {"/dev/ttyUSB0", false, true, "", 0, "not a network port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto a = ParseNetworkAddress(c.name, error);
        // Fatal on purpose: the fields are read through a just below, which needs a value.
        ASSERT_EQ(a.has_value(), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a->telnet, c.telnet);
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
        } else {
            // A substring is enough, so the rest of the message may be reworded without touching
            // the table.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Recognising an address looks at its scheme and asks for no port, so a name passes here that
    // ParseNetworkAddress would refuse. The last check shows that the scheme has to stand at the
    // very start.
    EXPECT_TRUE(IsNetworkAddress("rfc2217://x"));
    EXPECT_TRUE(IsNetworkAddress("tcp://x"));
    EXPECT_FALSE(IsNetworkAddress("COM5"));
    EXPECT_FALSE(IsNetworkAddress("/dev/rfc2217://x"));
}

// Every byte value, cut into pieces at every size, comes out as it went in.
TEST(Telnet, EscapedDataSurvivesTheReceiverWhateverThePieces) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Adds a run of three 0xFF, where pairs must not be miscounted, and one as the very last byte.
    all.insert(all.end(), {255, 255, 255, 0, 255});
    Bytes escaped;
    Escape(all, escaped);
    // The loop gave one 0xFF and the tail four more, so 261 bytes become 266.
    EXPECT_EQ(escaped.size(), all.size() + 5);  // one extra byte per 0xFF
    for (std::size_t piece = 1; piece <= 7; ++piece) {
        SCOPED_TRACE(piece);
        // One receiver per piece size, kept across the pieces: with pieces of one byte each
        // doubled 0xFF is split between two calls, and the receiver has to remember the first
        // half. Receive appends, so data gathers the whole stream.
        Receiver r;
        Bytes data, replies;
        for (std::size_t i = 0; i < escaped.size(); i += piece) {
            // The last piece may be short: with pieces of 4, the 266 bytes end in a piece of 2.
            const auto end = std::min(escaped.size(), i + piece);
            r.Receive(std::span<const std::uint8_t>(escaped.data() + i, end - i), data, replies);
        }
        EXPECT_EQ(data, all);
        EXPECT_TRUE(replies.empty());
    }
}

TEST(Telnet, WholeBytesInAPrefixOfTheEscapedForm) {
    const Bytes data = {1, 255, 2, 255, 255};
    // Escaped: 1 | 255 255 | 2 | 255 255 | 255 255
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3},
                                                         {5, 3}, {6, 4}, {7, 4}, {8, 5}, {100, 5}};
    // A doubled byte counts once both halves are out: 2 sent covers the 1 and half of the first
    // 255, which gives 1, while 3 sent gives 2. A count beyond the 8 escaped bytes stops at the 5
    // data bytes there are.
    for (const auto& [sent, whole] : cases) EXPECT_EQ(WholeBytesIn(data, sent), whole) << "sent " << sent;
}

// What ser2net says on connect, answered after our own offers: only the
// echo it offers is declined; the Com Port option is agreed.
TEST(Telnet, OffersAndTheAnswerToSer2netsGreeting) {
    Receiver r;
    EXPECT_EQ(r.Offers(), (Bytes{IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, 44, IAC, DO, 0, IAC, DO, 3}));
    EXPECT_TRUE(r.Offers().empty());  // asked once
    EXPECT_EQ(r.ComPortState(), Receiver::ComPort::Pending);
    const Bytes greeting = {0xff, 0xfb, 0x03, 0xff, 0xfd, 0x03, 0xff, 0xfb, 0x01, 0xff, 0xfe,
                            0x01, 0xff, 0xfd, 0x00, 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x2c};
    Bytes replies;
    // Negotiation bytes must not leak into the data. Agreement to what Offers already asked for
    // gets no reply, which is why a single refusal is all that goes back.
    EXPECT_TRUE(Feed(r, greeting, &replies).empty());
    EXPECT_EQ(replies, (Bytes{IAC, DONT, OPT_ECHO}));
    EXPECT_EQ(r.ComPortState(), Receiver::ComPort::Agreed);
    EXPECT_TRUE(r.ServerBinary());
    // The same again changes nothing and is not answered.
    EXPECT_TRUE(Feed(r, {0xff, 0xfd, 0x2c, 0xff, 0xfb, 0x00}, &replies).empty());
    EXPECT_TRUE(replies.empty());
}

// One negotiation at a time, on a receiver that offered nothing.
TEST(Telnet, NegotiationIsAnsweredOnlyWhenItChangesSomething) {
    struct Step {
        Bytes in;
        Bytes reply;
    };
    // The order matters, since all steps run on one receiver and each starts from the options the
    // earlier ones left. The first DO for binary turns it on and is answered; the second finds it
    // on and is not. WONT 99 is silent because that option was never on.
    const Step steps[] = {
        {{IAC, DO, OPT_BINARY}, {IAC, WILL, OPT_BINARY}},
        {{IAC, DO, OPT_BINARY}, {}},
        {{IAC, WILL, OPT_SGA}, {IAC, DO, OPT_SGA}},
        {{IAC, DO, OPT_ECHO}, {IAC, WONT, OPT_ECHO}},
        {{IAC, WILL, 24}, {IAC, DONT, 24}},  // terminal type: not ours to take
        {{IAC, WILL, OPT_COM_PORT}, {IAC, DONT, OPT_COM_PORT}},  // the server's side has none
        {{IAC, DONT, OPT_BINARY}, {IAC, WONT, OPT_BINARY}},
        {{IAC, DONT, OPT_BINARY}, {}},
        {{IAC, WONT, OPT_SGA}, {IAC, DONT, OPT_SGA}},
        {{IAC, WONT, 99}, {}},
        {{IAC, DO, OPT_COM_PORT}, {IAC, WILL, OPT_COM_PORT}},
    };
    Receiver r;
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::PrintToString(s.in));
        Bytes replies;
        EXPECT_TRUE(Feed(r, s.in, &replies).empty());
        EXPECT_EQ(replies, s.reply);
    }
    EXPECT_EQ(r.ComPortState(), Receiver::ComPort::Agreed);

    Receiver refused;
    // The offers themselves are not needed here, but making them leaves the Com Port option
    // pending, so the DONT below is the answer to a question and not a new request.
    refused.Offers();
    Bytes replies;
    Feed(refused, {IAC, DONT, OPT_COM_PORT}, &replies);
    EXPECT_TRUE(replies.empty());  // an answer is not answered
    EXPECT_EQ(refused.ComPortState(), Receiver::ComPort::Refused);
}

TEST(Telnet, CommandsAmongDataAreTakenOutAndServerAnswersKept) {
    Receiver r;
    // Values travel with the high byte first: 00 01 C2 00 is 0x0001C200, or 115200. The server's
    // answers carry the client's command number plus 100, so command 1 with the value 9 must not
    // replace the baud rate kept from 101.
    const Bytes in = {'a', IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE,       // baud 115200
                      'b', IAC, NOP, IAC, IAC,                                     // a 0xFF data byte
                      IAC, SB, 44, 102, 8, IAC, SE, IAC, SB, 44, 103, 1, IAC, SE,  // 8 bits, no parity
                      IAC, SB, 44, 107, 0x30, IAC, SE,                             // modem state
                      IAC, SB, 44, 1, 0, 0, 0, 9, IAC, SE,  // a client's command: not an answer
                      IAC, SB, 24, 1, IAC, SE,              // another option's subnegotiation
                      'c'};
    Bytes replies;
    EXPECT_EQ(Feed(r, in, &replies), (Bytes{'a', 'b', 0xFF, 'c'}));
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(r.Line().baud, 115200u);
    EXPECT_EQ(r.Line().dataSize, 8);
    EXPECT_EQ(r.Line().parity, 1);
    // Nothing in the stream reports a stop size, and a setting without a report stays empty
    // instead of taking a default.
    EXPECT_FALSE(r.Line().stopSize.has_value());
    EXPECT_EQ(r.Line().modemState, 0x30);
    // A value with a 0xFF byte arrives doubled inside the subnegotiation.
    Feed(r, {IAC, SB, 44, 101, 0x00, 0x00, IAC, IAC, IAC, IAC, IAC, SE});
    // The doubling is undone before the value is put together: 00 00 FF FF is 65535, and it
    // replaces the earlier 115200.
    EXPECT_EQ(r.Line().baud, 0xFFFFu);
}

TEST(Telnet, HostileStreamsCannotOverrunOrFloodTheAnswers) {
    // A subnegotiation far over the limit is dropped whole; data after it flows.
    Receiver r;
    // The command is a baud answer, so a receiver that cut the value short and used it would show
    // 0x11111111 as the rate. The check for no baud below rules that out.
    Bytes longSub = {IAC, SB, 44, 101};
    longSub.insert(longSub.end(), 10000, 0x11);
    longSub.insert(longSub.end(), {IAC, SE, 'x'});
    EXPECT_EQ(Feed(r, longSub), Bytes{'x'});
    EXPECT_FALSE(r.Line().baud.has_value());
    // A command inside a subnegotiation ends it and still counts.
    Bytes replies;
    // The same receiver goes on after the oversized block, so this also shows that it recovered.
    EXPECT_EQ(Feed(r, {IAC, SB, 44, 101, 1, IAC, DO, OPT_BINARY, 'y'}, &replies), Bytes{'y'});
    EXPECT_EQ(replies, (Bytes{IAC, WILL, OPT_BINARY}));

    // Random bytes, many of them commands: answers never outgrow the input.
    std::mt19937 gen(7);
    for (int round = 0; round < 50; ++round) {
        Receiver fuzz;
        Bytes in(4096);
        // About one byte in four is drawn from 250 to 255, the range that holds IAC and the
        // negotiation verbs; the others are the low eight bits of a draw.
        for (auto& b : in) b = static_cast<std::uint8_t>(gen() % 4 == 0 ? 255 - gen() % 6 : gen());
        Bytes data, answers;
        fuzz.Receive(in, data, answers);
        // Data and answers share one bound: a plain byte gives at most one data byte, and a
        // three-byte request gives at most a three-byte answer and no data.
        EXPECT_LE(data.size() + answers.size(), in.size());
    }
}

TEST(Telnet, LineSettingsBecomeComPortCommands) {
    std::string error;
    const auto fixed = LineSettingsCommands(FIXED_LINE, error);
    ASSERT_TRUE(fixed) << error;
    EXPECT_EQ(fixed->bytes, (Bytes{IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE,  // 115200 baud
                                   IAC, SB, 44, 2, 8, IAC, SE,                       // 8 data bits
                                   IAC, SB, 44, 3, 1, IAC, SE,                       // no parity
                                   IAC, SB, 44, 4, 1, IAC, SE,                       // one stop bit
                                   IAC, SB, 44, 5, 1, IAC, SE}));                    // no flow control

    struct Case {
        LineSettings s;
        std::uint8_t dataSize, parity, stopSize, control;
    };
    const Case cases[] = {
        {{9600, 7, Parity::Even, StopBits::Two, FlowControl::RtsCts}, 7, 3, 2, 3},
        {{9600, 5, Parity::Odd, StopBits::OneAndHalf, FlowControl::XonXoff}, 5, 2, 3, 2},
        {{9600, 8, Parity::Mark, StopBits::One, FlowControl::DtrDsr}, 8, 4, 1, 19},
        {{9600, 6, Parity::Space, StopBits::One, FlowControl::None}, 6, 5, 1, 1},
    };
    for (const auto& c : cases) {
        const auto got = LineSettingsCommands(c.s, error);
        ASSERT_TRUE(got) << error;
        // Skips the baud command, which is 10 bytes long here: four to open, four of value, two to
        // close. That length holds because 9600 is 0x00002580 and has no 0xFF to double.
        EXPECT_EQ(Bytes(got->bytes.begin() + 10, got->bytes.end()),
                  (Bytes{IAC, SB, 44, 2, c.dataSize, IAC, SE, IAC, SB, 44, 3, c.parity, IAC, SE, IAC, SB, 44, 4,
                         c.stopSize, IAC, SE, IAC, SB, 44, 5, c.control, IAC, SE}));
    }
    // A rate with a 0xFF byte in it goes doubled.
    const auto odd = LineSettingsCommands({0x0001FFFF, 8, Parity::None, StopBits::One, FlowControl::None}, error);
    ASSERT_TRUE(odd);
    // Two of the four value bytes are 0xFF, so the value takes 6 bytes and the command 12 instead
    // of 10.
    EXPECT_EQ(Bytes(odd->bytes.begin(), odd->bytes.begin() + 12),
              (Bytes{IAC, SB, 44, 1, 0x00, 0x01, IAC, IAC, IAC, IAC, IAC, SE}));

    // Each row has one bad setting and is valid otherwise, so the message can be tied to it. Two
    // flow controls together are refused, as the command carries a single control value.
    const std::pair<LineSettings, const char*> refused[] = {
        {{0, 8, Parity::None, StopBits::One, FlowControl::None}, "0 baud"},
        {{9600, 9, Parity::None, StopBits::One, FlowControl::None}, "9 data bits"},
        {{9600, 8, Parity::None, StopBits::One, FlowControl::RtsCts | FlowControl::XonXoff}, "more than one"},
    };
    for (const auto& [s, why] : refused) {
        // Cleared so that a message left from the row before cannot satisfy the search.
        error.clear();
        EXPECT_FALSE(LineSettingsCommands(s, error));
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

}  // namespace
