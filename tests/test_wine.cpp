// nosk.exe, the Windows build of the command, under wine: the device is
// played on a pty that wine's registry maps to a COM name, so the Win32
// serial layer does the real work. Run by scripts/test-windows.sh, which
// hides the machine's own serial ports from wine first.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "service/time_stamp.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/net_posix.h"
#include "support/pty.h"
#include "support/temp_dir_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Child;
using nosk::test::ImageWithIacs;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::Ser2net;
using nosk::test::TempDir;
using nosk::test::ExitStatus;

// COM names the tests map; none of them is a name wine would give a port of
// this machine by itself.
constexpr const char* kPort = "COM11";
constexpr const char* kSecondPort = "COM12";  // for serving two ports at once
// Where USB adapters often land; the dialog's list has its own COM7 (the
// network port), the command does not.
constexpr const char* kLowPort = "COM7";

class Wine : public ::testing::Test {
protected:
    static const char* Exe() { return std::getenv("NOSK_EXE"); }

    static void SetUpTestSuite() {
        if (Exe() == nullptr) return;
        s_links = std::make_unique<TempDir>();
        [[maybe_unused]] int stopped = std::system("wineserver -k >/dev/null 2>&1");
        // A prefix kept between runs may still hold COM links of other runs,
        // to ptys that others have since been given: only the ports mapped
        // here and those wine finds by itself are to be there.
        if (const char* prefix = std::getenv("WINEPREFIX")) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fs::path(prefix) / "dosdevices", ec)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("com", 0) == 0 && e.is_symlink(ec)) fs::remove(e.path(), ec);
            }
        }
        // The mapping points at a link of ours, which each test points at
        // its own pty: wine reads the registry only when it starts.
        std::string reg = "wine reg delete 'HKLM\\Software\\Wine\\Ports' /f >/dev/null 2>&1; ";
        for (const char* name : {kPort, kSecondPort, kLowPort})
            reg += "wine reg add 'HKLM\\Software\\Wine\\Ports' /v " + std::string(name) + " /d '" +
                   (*s_links / name).string() + "' /f >/dev/null 2>&1 && ";
        reg += "wineserver -k >/dev/null 2>&1; true";
        ASSERT_EQ(std::system(reg.c_str()), 0);
        // The links are the ones wine's mount manager makes from that key
        // when a session starts; made here too, so that no session can
        // find a COM name of ours without its link or with an old one.
        if (const char* prefix = std::getenv("WINEPREFIX")) {
            for (const char* name : {kPort, kSecondPort, kLowPort}) {
                const fs::path dosdevice = DosDevice(prefix, name);
                std::error_code ec;
                fs::remove(dosdevice, ec);
                fs::create_symlink(*s_links / name, dosdevice, ec);
                ASSERT_FALSE(ec) << dosdevice << ": " << ec.message();
            }
        }
    }

    // The prefix's link for a COM name: wine keeps them in lower case.
    static fs::path DosDevice(const char* prefix, const std::string& name) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return fs::path(prefix) / "dosdevices" / lower;
    }

    // Where a COM name of ours leads, for a failure's message.
    static std::string LinkState(const std::string& name) {
        std::string out = "\n";
        std::error_code ec;
        if (const char* prefix = std::getenv("WINEPREFIX")) {
            const fs::path dosdevice = DosDevice(prefix, name);
            const fs::path target = fs::read_symlink(dosdevice, ec);
            out += dosdevice.string() + " -> " + (ec ? "(" + ec.message() + ")" : target.string()) + "\n";
        }
        if (s_links) {
            const fs::path link = *s_links / name;
            const fs::path target = fs::read_symlink(link, ec);
            out += link.string() + " -> " + (ec ? "(" + ec.message() + ")" : target.string()) + "\n";
        }
        return out;
    }
    static void TearDownTestSuite() {
        if (!s_links) return;
        [[maybe_unused]] int r = std::system("wineserver -k >/dev/null 2>&1");
        s_links.reset();
    }

    void SetUp() override {
        const char* exe = Exe();
        if (exe == nullptr || !fs::exists(exe) || !s_links) GTEST_SKIP() << "NOSK_EXE does not name nosk.exe";
        m_exe = exe;
        const fs::path link = *s_links / kPort;
        fs::remove(link);
        fs::create_symlink(pty.SlavePath(), link);
        image = Pattern(300000);
        std::ofstream(dir / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }

    // Starts the server; true once its port is open.
    ::testing::AssertionResult Serve(const std::string& port = kPort, const std::string& file = "image.bin",
                                     const std::vector<std::string>& env = {}) {
        std::vector<std::string> environment{"WINEDEBUG=-all"};
        environment.insert(environment.end(), env.begin(), env.end());
        serve = std::make_unique<Child>(std::vector<std::string>{"wine", m_exe, "serve", "--port", port, "--quiet",
                                                                 "--trace", (dir / file).string()},
                                        environment);
        if (serve->WaitForStderr("] serving", 60s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not serving" << LinkState(port);
    }

    Bytes Exchange(const Bytes& request, std::size_t replyLength) {
        if (!pty.Send(request)) return {};
        return pty.Receive(replyLength, 10s);
    }

    Bytes Slice(std::size_t offset, std::size_t length) const {
        Bytes out(length, 0);
        for (std::size_t i = 0; i < length && offset + i < image.size(); ++i) out[i] = image[offset + i];
        return out;
    }

    static inline std::unique_ptr<TempDir> s_links;
    std::string m_exe;
    TempDir dir;
    PtyPair pty;
    Bytes image;
    std::unique_ptr<Child> serve;
};

TEST_F(Wine, AnswersLinkTimeAndBlocksOfEverySize) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    // The DCB reached the line: 115200 8N1, no flow control (both ends of
    // a pty share its settings).
    termios t{};
    ASSERT_EQ(tcgetattr(pty.Master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));

    const Bytes time = Exchange({0x02, 0x03, 0x03}, 8);
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(time[0], 0x02);
    EXPECT_EQ(time[7], 0x03);
    std::array<std::uint8_t, 5> expected{};
    nosk::EncodeTimeStamp(expected.data());
    // The same day, and within a few seconds of ours.
    EXPECT_EQ(time[2], expected[0]);
    EXPECT_EQ(time[3], expected[1]);
    EXPECT_TRUE(nosk::DecodeTimeStamp(&time[2]).has_value());

    const std::pair<std::uint32_t, std::uint16_t> blocks[] = {
        {0, 1}, {1, 2}, {4096, 1024}, {7, 10239}, {100, 10240}, {3, 10241}, {20000, 20480}, {0, 65535}, {290000, 20000},
    };
    for (const auto& [offset, length] : blocks) {
        SCOPED_TRACE(std::to_string(length) + " bytes at " + std::to_string(offset));
        EXPECT_EQ(Exchange(BlockFrame(offset, length), length), Slice(offset, length));
    }
    // A block of no bytes gets nothing, and the next request is answered.
    EXPECT_TRUE(pty.Send(BlockFrame(5, 0)));
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

TEST_F(Wine, ResynchronisesAfterNoiseAndTakesSplitAndPipelinedFrames) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    // Noise, then a link check.
    EXPECT_EQ(Exchange({0x00, 0x7F, 0x05, 0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    // A block request in three pieces with gaps.
    const Bytes frame = BlockFrame(1000, 300);
    ASSERT_TRUE(pty.Send(Bytes(frame.begin(), frame.begin() + 2)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pty.Send(Bytes(frame.begin() + 2, frame.begin() + 6)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pty.Send(Bytes(frame.begin() + 6, frame.end())));
    EXPECT_EQ(pty.Receive(300, 10s), Slice(1000, 300));
    // Requests back to back are answered in order.
    Bytes burst = {0x02, 0x01, 0x03};
    const Bytes block = BlockFrame(5000, 2000);
    burst.insert(burst.end(), block.begin(), block.end());
    burst.insert(burst.end(), {0x02, 0x03, 0x03, 0x02, 0x01, 0x03});
    const Bytes reply = Exchange(burst, 4 + 2000 + 8 + 4);
    ASSERT_EQ(reply.size(), 4u + 2000 + 8 + 4);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 2004), Slice(5000, 2000));
    EXPECT_EQ(reply[2004], 0x02);
    EXPECT_EQ(reply[2005], 0x03);
    EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

// Between requests the server's wait for input is armed again and again
// (under wine a wait on a pty ends every 10 ms with no event). A wait that
// wakes before its operation has finished is "not yet", never a line
// failure: fifty rounds of requests with idle gaps leave the server serving.
TEST_F(Wine, ManyRoundsOfRequestsWithIdleGapsNeverEndServing) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    const std::size_t end = image.size();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << serve->Stderr();
        // Blocks reaching past the end of the file, and wholly past it.
        const std::uint32_t offset = static_cast<std::uint32_t>(end - 100 + round);
        ASSERT_EQ(Exchange(BlockFrame(offset, 1000), 1000), Slice(offset, 1000)) << serve->Stderr();
        ASSERT_EQ(Exchange(BlockFrame(static_cast<std::uint32_t>(end + 4096 * round), 512), 512),
                  Slice(end + 4096 * round, 512))
            << serve->Stderr();
        // Idle: the server's wait comes round several times.
        EXPECT_TRUE(pty.Drain(std::chrono::milliseconds(30 + 7 * (round % 10))).empty());
        ASSERT_FALSE(serve->Wait(0ms).has_value()) << serve->Stderr();
    }
    EXPECT_EQ(serve->Stderr().find("failed"), std::string::npos) << serve->Stderr();
    serve->Signal(SIGINT);
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
}

// Reads n bytes from the master no faster than `perSecond`, starting after
// `idle`; returns what arrived within `timeout`.
Bytes ReceivePaced(int master, std::size_t n, double perSecond, std::chrono::milliseconds idle,
                   std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(idle);
    Bytes out;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    std::vector<std::uint8_t> buf(65536);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        const double allowed =
            perSecond * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::size_t cap = std::min(n, static_cast<std::size_t>(allowed));
        const std::size_t want = cap > out.size() ? cap - out.size() : 0;
        if (want > 0) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                const ssize_t got = ::read(master, buf.data(), std::min(want, buf.size()));
                if (got > 0) out.insert(out.end(), buf.begin(), buf.begin() + got);
            }
            continue;
        }
        std::this_thread::sleep_for(5ms);
    }
    return out;
}

// A reply four times what the pty holds, to a device reading at the line's
// pace: the write waits for room again and again (under wine on a pty, room
// that comes wakes no one) and must finish whole, never taken for a line
// that stopped.
TEST_F(Wine, LongReplyToADeviceReadingAtTheLineRateArrivesWhole) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    ASSERT_TRUE(pty.Send(BlockFrame(1000, 65535)));
    // 115,200 baud; the reader first waits until the pty is full.
    EXPECT_EQ(ReceivePaced(pty.Master(), 65535, 11520, 300ms, 30s), Slice(1000, 65535)) << serve->Stderr();
    EXPECT_EQ(serve->Stderr().find("did not go out"), std::string::npos) << serve->Stderr();
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << serve->Stderr();
}

// The wait for input reads a byte ahead; when a partial frame runs out of
// time the wait is taken back, and the port then reads as before.
TEST_F(Wine, PartialFrameIsDroppedAndTheNextRequestAnswered) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    const Bytes frame = BlockFrame(2000, 100);
    ASSERT_TRUE(pty.Send(Bytes(frame.begin(), frame.begin() + 3)));
    ASSERT_TRUE(serve->WaitForStderr("partial frame dropped", 10s)) << serve->Stderr();
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << serve->Stderr();
    EXPECT_EQ(Exchange(frame, 100), Slice(2000, 100)) << serve->Stderr();
    EXPECT_TRUE(pty.Drain(100ms).empty());
}

TEST_F(Wine, HangUpEndsServingWithFailureAndSaysTheDeviceWentAway) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4).size(), 4u);
    pty.HangUp();
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 1) << *status << "\n" << serve->Stderr();
    EXPECT_NE(serve->Stderr().find("went away"), std::string::npos) << serve->Stderr();
}

// The device stops reading in the middle of a reply: the Win32 write
// stalls on the full line, is given up after a second and told, and the
// next request is answered once the device reads again.
TEST_F(Wine, ReplyStuckOnAFullLineIsToldAndServingGoesOn) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    ASSERT_TRUE(serve->WaitForStderr("did not go out within 1 s", 30s)) << serve->Stderr();
    pty.Drain(500ms);
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << serve->Stderr();
}

TEST_F(Wine, CtrlCEndsServingCleanly) {
    ASSERT_TRUE(Serve()) << serve->Stderr();
    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4).size(), 4u);
    serve->Signal(SIGINT);
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
    EXPECT_NE(serve->Stderr().find("stopped"), std::string::npos) << serve->Stderr();
}

// A COM name that a pattern matches but that is no serial port (here one
// that wine maps to a file) is told once as waited for, shown as waiting,
// and a stop ends the server with 0, as for a port not there yet.
TEST_F(Wine, AMatchThatIsNoSerialPortIsWaitedForAndAStopExitsZero) {
    const fs::path file = dir / "not-a-port.bin";
    std::ofstream(file) << "no serial port";
    const fs::path link = *s_links / kSecondPort;
    fs::remove(link);
    fs::create_symlink(file, link);
    serve = std::make_unique<Child>(std::vector<std::string>{"wine", m_exe, "serve", "--ports",
                                                             std::string(kSecondPort) + "*", (dir / "image.bin").string()},
                                    std::vector<std::string>{"WINEDEBUG=-all"});
    ASSERT_TRUE(serve->WaitForStderr(std::string(kSecondPort) + " is not a serial device; waiting", 60s))
        << serve->Stderr();
    ASSERT_TRUE(serve->WaitForStderr("Ctrl-C stops", 30s)) << serve->Stderr();
    serve->Signal(SIGINT);
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
    const std::string err = serve->Stderr();
    const auto row = err.find("\n" + std::string(kSecondPort) + " ", err.find("\nPORT "));
    ASSERT_NE(row, std::string::npos) << err;
    EXPECT_NE(err.substr(row, err.find('\n', row + 1) - row).find("waiting"), std::string::npos) << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// A record names the COM port as Windows does, in any case it was given, and
// never as a file ("Z:\\COM11": the device namespace name taken for a
// relative path).
TEST_F(Wine, RecordsNameTheComPortAsWindowsDoes) {
    const fs::path log = dir / "servings.jsonl";
    std::string lower = kPort;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    serve = std::make_unique<Child>(
        std::vector<std::string>{"wine", m_exe, "serve", "--port", lower, "--log", log.string(), (dir / "image.bin").string()},
        std::vector<std::string>{"WINEDEBUG=-all"});
    ASSERT_TRUE(serve->WaitForStderr("serving on " + lower, 60s)) << serve->Stderr();
    EXPECT_EQ(Exchange(BlockFrame(0, 100), 100), Slice(0, 100));
    serve->Signal(SIGINT);
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
    std::ifstream in(log);
    const std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The value of each record's field, JSON as written.
    const auto field = [&records](const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const auto at = records.find(key);
        if (at == std::string::npos) return std::string("(none)");
        const auto from = at + key.size();
        return records.substr(from, records.find('"', from) - from);
    };
    EXPECT_EQ(field("device"), kPort) << records;
    EXPECT_EQ(field("port"), lower) << records;
}

// The Winsock backend: nosk.exe reaches the pty through ser2net (RFC 2217)
// on the loopback address.
class WineNetwork : public Wine {
protected:
    // The server went away: serving ends with exit 1, saying so.
    void ExpectEndedAsClosed(const Ser2net& ser) {
        const auto status = serve->Wait(30s);
        ASSERT_TRUE(status.has_value()) << serve->Stderr();
        EXPECT_TRUE(status->exited && status->code == 1) << *status << "\n" << serve->Stderr();
        EXPECT_NE(serve->Stderr().find("the connection to " + ser.Address() + " was closed"), std::string::npos)
            << serve->Stderr();
    }
    // The first request may meet a line ser2net is still setting up, and
    // requests sent before ser2net opened the pty are answered late.
    bool LinkUp() { return nosk::test::LinkUpThroughSer2net(pty, 30s); }
    void WriteImage(const std::string& file, const Bytes& bytes) {
        std::ofstream(dir / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(WineNetwork, Rfc2217LinkTimeBlockWith0xFFBytesAndTheServerGoingAway) {
    // ser2net starts the line at 9600 baud, two stop bits: ours must show.
    Ser2net ser(pty.SlavePath(), true, "9600n82");
    ASSERT_TRUE(ser.Running());
    image = ImageWithIacs(200000);
    WriteImage("iacs.bin", image);
    ASSERT_TRUE(Serve(ser.Address(), "iacs.bin")) << serve->Stderr();
    ASSERT_TRUE(LinkUp()) << serve->Stderr() << ser.Output();

    const Bytes time = Exchange({0x02, 0x03, 0x03}, 8);
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(time[1], 0x03);
    EXPECT_TRUE(nosk::DecodeTimeStamp(&time[2]).has_value());

    // The request's length is 0xFFFF, escaped on the way; the block is
    // mostly 0xFF, escaped by nosk.exe and unescaped by ser2net.
    EXPECT_EQ(Exchange(BlockFrame(4096, 65535), 65535), Slice(4096, 65535));
    EXPECT_TRUE(pty.Drain(100ms).empty());

    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);

    // ser2net dies in the middle of a block.
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(1000, 10s).size(), 1000u);
    ser.Kill();
    ExpectEndedAsClosed(ser);
}

// With nothing under way, only the receive side can tell.
TEST_F(WineNetwork, ServerGoingAwayWhileIdleEndsServing) {
    Ser2net ser(pty.SlavePath(), true);
    ASSERT_TRUE(ser.Running());
    ASSERT_TRUE(Serve(ser.Address())) << serve->Stderr();
    ASSERT_TRUE(LinkUp()) << serve->Stderr() << ser.Output();
    ser.Kill();
    ExpectEndedAsClosed(ser);
}

// TELNET is the network port: the address in NOSK_TELNET, a raw tcp:// one
// here. COM5 is a serial port like any other.
TEST_F(WineNetwork, TelnetOpensTheAddressInNoskTelnet) {
    Ser2net ser(pty.SlavePath(), false);
    ASSERT_TRUE(ser.Running());
    ASSERT_TRUE(Serve("TELNET", "image.bin", {"NOSK_TELNET=" + ser.Address(false)})) << serve->Stderr();
    ASSERT_TRUE(LinkUp()) << serve->Stderr() << ser.Output();
    EXPECT_EQ(Exchange(BlockFrame(100, 65535), 65535), Slice(100, 65535));
    serve->Signal(SIGINT);
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
    EXPECT_NE(serve->Stderr().find(ser.Address(false)), std::string::npos) << serve->Stderr();

    // Unmapped here, COM5 is no port, whatever NOSK_TELNET says.
    Child com5({"wine", m_exe, "serve", "--port", "COM5", (dir / "image.bin").string()},
               {"WINEDEBUG=-all", "NOSK_TELNET=" + ser.Address(false)});
    const auto refused = com5.Wait(60s);
    ASSERT_TRUE(refused.has_value()) << com5.Stderr();
    EXPECT_TRUE(refused->exited && refused->code == 1) << *refused << "\n" << com5.Stderr();
    EXPECT_NE(com5.Stderr().find("there is no port COM5"), std::string::npos) << com5.Stderr();
}

// A COM name is the Windows port of that name, in any case, COM5 to COM9
// included.
TEST_F(Wine, Com7IsThePortOfThatNameInAnyCase) {
    const fs::path link = *s_links / kLowPort;
    fs::remove(link);
    fs::create_symlink(pty.SlavePath(), link);
    for (const char* name : {"COM7", "com7"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Serve(name)) << serve->Stderr();
        EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << serve->Stderr();
        EXPECT_EQ(Exchange(BlockFrame(1000, 4096), 4096), Slice(1000, 4096));
        serve->Signal(SIGINT);
        const auto status = serve->Wait(30s);
        ASSERT_TRUE(status.has_value()) << serve->Stderr();
        EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
        EXPECT_EQ(serve->Stderr().find("network port"), std::string::npos) << serve->Stderr();
        serve.reset();
        pty.Drain(100ms);
    }
}

// The dialog, driven from the keyboard on a virtual display: the entry it
// lists for the found COM7, "... (COM7)", serves that port, not the list's
// own COM7 (the network port, absent here: it would fail with a message).
TEST_F(Wine, DialogsFoundCom7EntryServesThatPort) {
    const char* gui = std::getenv("NOSK_GUI_EXE");
    if (gui == nullptr || std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs NOSK_GUI_EXE and a display";
    const fs::path link = *s_links / kLowPort;
    fs::remove(link);
    fs::create_symlink(pty.SlavePath(), link);
    const auto xdotool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        Child run(args);
        const auto status = run.Wait(30s);
        EXPECT_TRUE(status.has_value() && status->exited) << run.Stderr();
        return run.Stdout();
    };
    Child app({"wine", gui}, {"WINEDEBUG=-all"});
    std::string window;
    for (int i = 0; i < 240 && window.empty(); ++i) {
        window = xdotool({"search", "--name", "^Ambrel Nosk For Halbrin V1.0$"});
        if (window.empty()) std::this_thread::sleep_for(500ms);
    }
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty()) << "no dialog window";
    xdotool({"windowactivate", "--sync", window});
    std::this_thread::sleep_for(500ms);
    // The port box has the focus: its text is replaced by the entry's; then
    // the path field, and past File to Send.
    xdotool({"key", "--window", window, "End", "shift+Home"});
    xdotool({"type", "--delay", "20", "Serial port (COM7)"});
    xdotool({"key", "Tab"});
    std::string file = "Z:" + (dir / "image.bin").string();
    std::replace(file.begin(), file.end(), '/', '\\');
    xdotool({"type", "--delay", "20", file});
    xdotool({"key", "Tab", "Tab", "space"});
    // Until the dialog has the port open (a loaded machine: seconds), an
    // ask ends at once on the pty's hang-up: ask again until it answers.
    Bytes reply;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (reply.empty() && std::chrono::steady_clock::now() < until) {
        reply = Exchange({0x02, 0x01, 0x03}, 4);
        if (reply.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reply, (Bytes{0x02, 0x01, 0x0A, 0x03}));
    EXPECT_EQ(Exchange(BlockFrame(5000, 4096), 4096), Slice(5000, 4096));
    app.Signal(SIGKILL);
    app.Wait(30s);
}

// The FTDI driver keeps its latency timer in the port's device parameters:
// `ports` notes a timer above 1 ms, with where to change it, and no other.
// The device is one made in wine's registry for the test, and taken out
// again before the listing tests that follow run.
TEST_F(Wine, PortsNotesAnFtdiLatencyTimerAboveOneMillisecond) {
    const std::string key = "HKLM\\System\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+NOSKTEST\\0000";
    const auto reg = [](const std::vector<std::string>& args) {
        std::vector<std::string> command{"wine", "reg"};
        command.insert(command.end(), args.begin(), args.end());
        Child run(command, {"WINEDEBUG=-all"});
        const auto status = run.Wait(60s);
        return status.has_value() && status->exited && status->code == 0;
    };
    struct Gone {
        std::function<void()> remove;
        ~Gone() { remove(); }
    } gone{[&] { reg({"delete", key, "/f"}); }};
    ASSERT_TRUE(reg({"add", key, "/v", "ClassGUID", "/d", "{4D36E978-E325-11CE-BFC1-08002BE10318}", "/f"}));
    ASSERT_TRUE(reg({"add", key, "/v", "Service", "/d", "FTSER2K", "/f"}));
    ASSERT_TRUE(reg({"add", key, "/v", "FriendlyName", "/d", "USB Serial Port (COM19)", "/f"}));
    ASSERT_TRUE(reg({"add", key + "\\Device Parameters", "/v", "PortName", "/d", "COM19", "/f"}));
    struct Case {
        const char* timer;
        bool noted;
    };
    for (const Case c : {Case{"16", true}, Case{"1", false}}) {
        SCOPED_TRACE(std::string("LatencyTimer ") + c.timer);
        ASSERT_TRUE(reg({"add", key + "\\Device Parameters", "/v", "LatencyTimer", "/t", "REG_DWORD", "/d", c.timer,
                         "/f"}));
        Child ports({"wine", m_exe, "ports"}, {"WINEDEBUG=-all"});
        const auto status = ports.Wait(60s);
        ASSERT_TRUE(status.has_value()) << ports.Stderr();
        EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << ports.Stderr();
        const std::string table = ports.Stdout();
        const auto row = table.find("\nCOM19 ");
        ASSERT_NE(row, std::string::npos) << table;
        const std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
        EXPECT_NE(line.find("FTSER2K"), std::string::npos) << table;
        if (c.noted) {
            EXPECT_EQ(table.rfind("PORT ", 0), 0u) << table;
            EXPECT_NE(table.find("NOTE"), std::string::npos) << table;
            EXPECT_NE(line.find("latency timer 16 ms (Device Manager: port settings, Advanced)"), std::string::npos)
                << table;
        } else {
            EXPECT_EQ(table.find("latency"), std::string::npos) << table;
        }
    }
}

// A COM name with no port behind it: the ports there are, by name.
TEST_F(Wine, AComNameWithNoPortListsThePortsThere) {
    Child run({"wine", m_exe, "serve", "--port", "COM13", (dir / "image.bin").string()}, {"WINEDEBUG=-all"});
    const auto status = run.Wait(60s);
    ASSERT_TRUE(status.has_value()) << run.Stderr();
    EXPECT_TRUE(status->exited && status->code == 1) << *status << "\n" << run.Stderr();
    EXPECT_NE(run.Stderr().find("there is no port COM13"), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("this machine has"), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find(kPort), std::string::npos) << run.Stderr();

    // The list itself: no column that Windows never fills.
    Child ports({"wine", m_exe, "ports"}, {"WINEDEBUG=-all"});
    ASSERT_TRUE(ports.Wait(60s).has_value()) << ports.Stderr();
    const std::string table = ports.Stdout();
    EXPECT_EQ(table.rfind("PORT ", 0), 0u) << table;
    EXPECT_NE(table.find("\n" + std::string(kPort) + " "), std::string::npos) << table;
    EXPECT_EQ(table.find("NOTE"), std::string::npos) << table;
    EXPECT_EQ(table.find("BY-ID"), std::string::npos) << table;
}

// The help speaks Windows: no Linux path, no Linux-only word.
TEST_F(Wine, HelpSpeaksWindowsTerms) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"serve", "--help"}, {"fetch", "--help"}, {"ports", "--help"},
          {"demo", "--help"}}) {
        std::vector<std::string> command{"wine", m_exe};
        command.insert(command.end(), args.begin(), args.end());
        Child help(command, {"WINEDEBUG=-all"});
        const auto status = help.Wait(60s);
        ASSERT_TRUE(status.has_value()) << help.Stderr();
        const std::string text = help.Stdout();
        SCOPED_TRACE(args.front() + "\n" + text);
        EXPECT_TRUE(status->exited && status->code == 0) << *status;
        EXPECT_NE(text.find("Usage"), std::string::npos);
        for (const char* linux : {"/dev/", "ttyS", "ttyUSB", "NOSK_COM_DIR", " pty", "dialout", "sh -c", "'/", "*'", "system console"})
            EXPECT_EQ(text.find(linux), std::string::npos) << "mentions " << linux;
        // Rows fit a console of 80 columns with one to spare: a full row
        // would be followed by a blank line.
        std::size_t rowStart = 0;
        for (std::size_t at = text.find('\n'); at != std::string::npos; rowStart = at + 1, at = text.find('\n', rowStart)) {
            std::string row = text.substr(rowStart, at - rowStart);
            if (!row.empty() && row.back() == '\r') row.pop_back();
            EXPECT_LE(row.size(), 79u) << row;
        }
        // As Windows tools do: /? and -? ask for the same help.
        for (const char* asks : {"/?", "-?"}) {
            command.back() = asks;
            Child same(command, {"WINEDEBUG=-all"});
            const auto sameStatus = same.Wait(60s);
            ASSERT_TRUE(sameStatus.has_value()) << same.Stderr();
            EXPECT_TRUE(sameStatus->exited && sameStatus->code == 0) << asks << ": " << *sameStatus << same.Stderr();
            EXPECT_EQ(same.Stdout(), text) << asks;
        }
    }
}

// "echo %NOSK_PORT%" is cmd's, and Windows finds no program "echo": the
// failure tells to write it with cmd /c, and so written it runs.
TEST_F(Wine, OnCompleteCommandOfCmdIsToldToBeWrittenWithCmdSlashC) {
    for (const std::string command : {"echo %NOSK_PORT%", "cmd /c echo %NOSK_PORT%"}) {
        SCOPED_TRACE(command);
        const fs::path log = dir / "boards.jsonl";
        fs::remove(log);
        serve = std::make_unique<Child>(
            std::vector<std::string>{"wine", m_exe, "serve", "--port", kPort, "--until", "complete", "--settle",
                                     "0", "--log", log.string(), "--on-complete", command, (dir / "image.bin").string()},
            std::vector<std::string>{"WINEDEBUG=-all"});
        ASSERT_TRUE(serve->WaitForStderr("Ctrl-C stops", 60s)) << serve->Stderr();
        for (std::size_t offset = 0; offset < image.size(); offset += 65535) {
            const std::size_t length = std::min<std::size_t>(65535, image.size() - offset);
            ASSERT_EQ(Exchange(BlockFrame(static_cast<std::uint32_t>(offset), static_cast<std::uint16_t>(length)), length),
                      Slice(offset, length));
        }
        const auto status = serve->Wait(60s);
        ASSERT_TRUE(status.has_value()) << serve->Stderr();
        EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
        const std::string records = nosk::test::ReadText(log);
        if (command.rfind("echo", 0) == 0) {
            const std::string hint = "write --on-complete \"cmd /c echo %NOSK_PORT%\"";
            EXPECT_NE(serve->Stderr().find(hint), std::string::npos) << serve->Stderr();
            // The record holds it JSON-escaped: the quotes as \".
            EXPECT_NE(records.find("\"error\":"), std::string::npos) << records;
            EXPECT_NE(records.find("cmd /c echo %NOSK_PORT%"), std::string::npos) << records;
        } else {
            EXPECT_NE(records.find("\"exit_code\":0"), std::string::npos) << records;
            EXPECT_NE(records.find("\"output\":\"" + std::string(kPort)), std::string::npos) << records;
        }
    }
}

// One nosk.exe for two boards: one going away leaves the other served.
TEST_F(Wine, TwoPortsServedAtOnceAndOneGoingAwayLeavesTheOther) {
    PtyPair second;
    const fs::path link = *s_links / kSecondPort;
    fs::remove(link);
    fs::create_symlink(second.SlavePath(), link);
    serve = std::make_unique<Child>(std::vector<std::string>{"wine", m_exe, "serve", "--port", kPort, "--port",
                                                             kSecondPort, (dir / "image.bin").string()},
                                    std::vector<std::string>{"WINEDEBUG=-all"});
    ASSERT_TRUE(serve->WaitForStderr("Ctrl-C stops", 60s)) << serve->Stderr();
    ASSERT_TRUE(second.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(second.Receive(4, 10s), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    second.HangUp();
    ASSERT_TRUE(serve->WaitForStderr("went away", 30s)) << serve->Stderr();
    EXPECT_EQ(Exchange(BlockFrame(1000, 65535), 65535), Slice(1000, 65535));
    serve->Signal(SIGINT);
    const auto status = serve->Wait(30s);
    ASSERT_TRUE(status.has_value()) << serve->Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << serve->Stderr();
    EXPECT_NE(serve->Stderr().find(std::string(kSecondPort) + "  gone"), std::string::npos) << serve->Stderr();
}

// The main job with no hardware: the demo's cable is a named pipe here. The
// file's name is not ASCII: it must reach the program whole.
TEST_F(Wine, DemoServesAndFetchesBackOverAVirtualCable) {
    const fs::path file = dir / "прошивка-ü.bin";
    fs::copy_file(dir / "image.bin", file);
    Child demo({"wine", m_exe, "demo", "--quiet", file.string()}, {"WINEDEBUG=-all"});
    const auto status = demo.Wait(120s);
    ASSERT_TRUE(status.has_value()) << demo.Stderr();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << "\n" << demo.Stdout() << demo.Stderr();
    EXPECT_NE(demo.Stdout().find("byte-for-byte match"), std::string::npos) << demo.Stdout() << demo.Stderr();
}

// A file name outside ASCII comes back whole in the messages (UTF-8 on a
// pipe; on a console, the program asks the console for UTF-8).
TEST_F(Wine, NonAsciiFileNameIsToldWhole) {
    const fs::path missing = dir / "нет-файла-ü.bin";
    Child run({"wine", m_exe, "serve", "--port", kPort, missing.string()}, {"WINEDEBUG=-all"});
    const auto status = run.Wait(60s);
    ASSERT_TRUE(status.has_value()) << run.Stderr();
    EXPECT_TRUE(status->exited && status->code == 1) << *status << "\n" << run.Stderr();
    EXPECT_NE(run.Stderr().find("нет-файла-ü.bin"), std::string::npos) << run.Stderr();
}

}  // namespace

namespace {

// A program under wine with a pty on its standard handles: wine makes the
// pty the program's console, one of its own as a double click gives, and
// draws on the pty what the console shows.
class OnConsole {
public:
    explicit OnConsole(const std::vector<std::string>& command) {
        std::vector<std::string> args = command;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, m_pty.SlavePath().c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        if (const int rc = ::posix_spawnp(&m_pid, argv[0], &actions, &attr, argv.data(), environ); rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        m_reader = std::thread([this] { Read(); });
    }
    ~OnConsole() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        m_stop = true;
        m_reader.join();
    }

    // What the console showed so far, as text: the console's own cursor
    // moves over blanks become spaces, its other sequences are left out.
    std::string Shown() {
        std::lock_guard lock(m_lock);
        std::string text;
        for (std::size_t i = 0; i < m_raw.size(); ++i) {
            if (m_raw[i] == '\r') continue;
            if (m_raw[i] != '\x1b' || i + 1 >= m_raw.size() || m_raw[i + 1] != '[') {
                text += m_raw[i];
                continue;
            }
            std::size_t end = i + 2;
            while (end < m_raw.size() && !std::isalpha(static_cast<unsigned char>(m_raw[end]))) ++end;
            if (end < m_raw.size() && m_raw[end] == 'C') text.append(std::strtoul(&m_raw[i + 2], nullptr, 10), ' ');
            i = end;
        }
        return text;
    }
    bool WaitShown(const std::string& text, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Shown().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Keys typed at the console.
    bool Type(const std::string& keys) {
        return ::write(m_pty.Master(), keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout) {
        if (!m_status && m_pid > 0) m_status = nosk::test::WaitForExit(m_pid, timeout);
        return m_status;
    }

private:
    void Read() {
        char buf[4096];
        while (!m_stop) {
            pollfd p{m_pty.Master(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(m_pty.Master(), buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            std::lock_guard lock(m_lock);
            m_raw.append(buf, static_cast<std::size_t>(n));
        }
    }

    PtyPair m_pty;
    pid_t m_pid = -1;
    std::optional<ExitStatus> m_status;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_raw;
    std::thread m_reader;
};

class WineConsole : public ::testing::Test {
protected:
    void SetUp() override {
        const char* exe = std::getenv("NOSK_EXE");
        if (exe == nullptr || !fs::exists(exe)) GTEST_SKIP() << "NOSK_EXE does not name nosk.exe";
        m_exe = exe;
        const char* screen = std::getenv("NOSK_CONSOLE_SCREEN");
        m_screen = screen != nullptr ? screen : "";
    }
    // Runs nosk.exe with `args` in a console under console_screen.exe;
    // returns what the console showed after it ended, from the exit code on.
    std::string ScreenAfter(const std::vector<std::string>& args) {
        if (m_screen.empty() || !fs::exists(m_screen)) {
            ADD_FAILURE() << "NOSK_CONSOLE_SCREEN does not name console_screen.exe";
            return {};
        }
        const fs::path out = m_dir / "screen.txt";
        std::vector<std::string> command{"wine", m_screen, out.string(), m_exe};
        command.insert(command.end(), args.begin(), args.end());
        OnConsole console(command);
        const auto status = console.Wait(180s);
        EXPECT_TRUE(status && status->exited && status->code == 0) << console.Shown();
        std::ifstream in(out, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_exe, m_screen;
    TempDir m_dir;
};

// Wine's console, as the consoles of Windows before 10, shows escape
// sequences as they stand: the live line is drawn with carriage returns and
// blanks there, and stays on one row of the screen.
TEST_F(WineConsole, LiveLineIsRedrawnInPlace) {
    const std::string screen = ScreenAfter({"demo", "--block", "4096"});
    EXPECT_EQ(screen.rfind("exit 0\n", 0), 0u) << screen;
    EXPECT_NE(screen.find("byte-for-byte match"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[K"), std::string::npos) << screen;
    // One row of bar, the last draw over all the others.
    std::size_t bars = 0;
    std::istringstream rows(screen);
    for (std::string row; std::getline(rows, row);) {
        if (row.rfind("[#", 0) != 0 && row.rfind("[.", 0) != 0) continue;
        ++bars;
        EXPECT_NE(row.find("100%  4.0/4.0 MiB"), std::string::npos) << row;
    }
    EXPECT_EQ(bars, 1u) << screen;
}

// Started on a console of its own with nothing to do (a double click), the
// program shows its help and waits for a key; with a command, or on a
// console it shares with the program that started it, it does not wait.
TEST_F(WineConsole, ADoubleClickShowsTheHelpAndWaitsForAKey) {
    {
        OnConsole console({"wine", m_exe});
        ASSERT_TRUE(console.WaitShown("Press any key to close this window.", 120s)) << console.Shown();
        EXPECT_NE(console.Shown().find("serve"), std::string::npos) << console.Shown();
        EXPECT_FALSE(console.Wait(1s).has_value()) << "it did not wait for a key";
        ASSERT_TRUE(console.Type("x"));
        const auto status = console.Wait(60s);
        ASSERT_TRUE(status.has_value()) << "a key did not close it\n" << console.Shown();
        EXPECT_TRUE(status->exited && status->code == 0) << *status;
    }
    {
        OnConsole console({"wine", m_exe, "--version"});
        const auto status = console.Wait(120s);
        ASSERT_TRUE(status.has_value()) << console.Shown();
        EXPECT_TRUE(status->exited && status->code == 0) << *status;
        EXPECT_NE(console.Shown().find("nosk "), std::string::npos) << console.Shown();
        EXPECT_EQ(console.Shown().find("Press any key"), std::string::npos) << console.Shown();
    }
    // Under console_screen.exe the console has two programs in it.
    const std::string screen = ScreenAfter({});
    EXPECT_EQ(screen.find("Press any key"), std::string::npos) << screen;
    EXPECT_EQ(screen.rfind("exit 2\n", 0), 0u) << screen;
}

}  // namespace

namespace {

// The installer, silent, as a deployment tool or a script runs it. Run by
// scripts/test-windows.sh with NOSK_SETUP naming the setup.exe.
class WineSetup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* setup = std::getenv("NOSK_SETUP");
        if (setup == nullptr) GTEST_SKIP() << "NOSK_SETUP does not name the setup.exe";
        m_setup = setup;
        ASSERT_TRUE(fs::exists(m_setup)) << m_setup;
    }

    struct Run {
        std::optional<ExitStatus> status;
        std::string out;
        bool Ok() const { return status && status->exited && status->code == 0; }
    };
    // A program under wine; Start-menu links made by it stay in the prefix
    // (wine would copy them to this machine's menus).
    static Run Wine(std::vector<std::string> args) {
        args.insert(args.begin(), "wine");
        Child child(args, {"WINEDEBUG=-all", "WINEDLLOVERRIDES=winemenubuilder.exe=d"});
        Run run;
        run.status = child.Wait(180s);
        run.out = child.Stdout();
        return run;
    }
    static std::string WindowsPath(const fs::path& path) {
        std::string text = "Z:" + path.string();
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }
    // A folder of wine's, such as %APPDATA%, as a path here.
    static fs::path Folder(const std::string& variable) {
        const Run echo = Wine({"cmd", "/c", "echo %" + variable + "%"});
        std::string windows = echo.out.substr(0, echo.out.find_first_of("\r\n"));
        const Run unix = Wine({"winepath", "-u", windows});
        return unix.out.substr(0, unix.out.find_first_of("\r\n"));
    }
    // A registry value's data; nullopt when the key or value is not there.
    static std::optional<std::string> Reg(const std::string& key, const std::string& value) {
        const Run query = Wine({"reg", "query", key, "/v", value});
        if (!query.Ok()) return std::nullopt;
        std::istringstream lines(query.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto name = line.find_first_not_of(' ');
            if (name == std::string::npos || line.compare(name, value.size() + 1, value + " ") != 0) continue;
            const auto type = line.find("REG_", name + value.size());
            if (type == std::string::npos) continue;
            const auto data = line.find_first_not_of(' ', line.find(' ', type));
            return data == std::string::npos ? std::string() : line.substr(data);
        }
        return std::nullopt;
    }
    static bool KeyThere(const std::string& key) { return Wine({"reg", "query", key}).Ok(); }
    // A command line as the registry holds it: "PROGRAM" ARGUMENTS.
    static std::vector<std::string> Words(const std::string& command) {
        std::vector<std::string> words{command.substr(1, command.find('"', 1) - 1)};
        std::istringstream rest(command.substr(command.find('"', 1) + 1));
        for (std::string word; rest >> word;) words.push_back(word);
        return words;
    }
    // Waits until `path` is gone; false when it stays.
    static bool Gone(const fs::path& path) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
        return !fs::exists(path);
    }

    std::string m_setup;
    TempDir m_dir;
};

constexpr const char* kUninstallKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ambrel_Nosk";
constexpr const char* kUserEnvironment = "HKCU\\Environment";

// For the user, with nosk.exe put on a PATH that has entries of its own; for
// the machine, without. Each installs its files, the dialog's Start-menu
// link and the "Apps and features" entry in its own place, and its quiet
// uninstall takes all of them away again and leaves PATH as it was.
TEST_F(WineSetup, InstallsAndUninstallsSilentlyForTheUserOrTheMachine) {
    struct Case {
        const char* mode;
        const char* root;       // of the uninstall key
        const char* otherRoot;  // where the key must not be
        const char* menuFolder;
        bool path;
    };
    const Case cases[] = {
        {"CurrentUser", "HKCU", "HKLM", "APPDATA", true},
        {"AllUsers", "HKLM", "HKCU", "ProgramData", false},
    };
    const std::string userPath = "C:\\keep\\this;C:\\and\\this";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path folder = m_dir / (std::string("installed-for-") + c.mode);
        const std::string key = std::string(c.root) + kUninstallKey;
        const fs::path link = Folder(c.menuFolder) / "Microsoft/Windows/Start Menu/Programs/Ambrel_Nosk.lnk";
        ASSERT_TRUE(Wine({"reg", "add", kUserEnvironment, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", userPath, "/f"}).Ok());
        ASSERT_FALSE(KeyThere(key)) << "installed before the test";
        ASSERT_FALSE(fs::exists(link)) << "installed before the test";

        std::vector<std::string> setup{m_setup, "/S", std::string("/") + c.mode};
        if (c.path) setup.push_back("/PATH");
        setup.push_back("/D=" + WindowsPath(folder));
        ASSERT_TRUE(Wine(setup).Ok());
        for (const char* file : {"Ambrel_Nosk.exe", "nosk.exe", "README.txt", "uninstall.exe"})
            EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
        EXPECT_TRUE(fs::is_regular_file(link)) << link;
        const Run version = Wine({(folder / "nosk.exe").string(), "--version"});
        EXPECT_TRUE(version.Ok());
        EXPECT_EQ(version.out.substr(0, version.out.find_first_of("\r\n")), std::string("nosk ") + NOSK_VERSION);

        EXPECT_EQ(Reg(key, "DisplayName"), "Ambrel_Nosk");
        EXPECT_EQ(Reg(key, "DisplayVersion"), NOSK_VERSION);
        EXPECT_EQ(Reg(key, "Publisher"), "Ambrel_Nosk maintainers");
        EXPECT_EQ(Reg(key, "DisplayIcon"), WindowsPath(folder / "Ambrel_Nosk.exe") + ",0");
        EXPECT_EQ(Reg(key, "UninstallString"), "\"" + WindowsPath(folder / "uninstall.exe") + "\" /" + c.mode);
        const auto quiet = Reg(key, "QuietUninstallString");
        ASSERT_EQ(quiet, "\"" + WindowsPath(folder / "uninstall.exe") + "\" /" + c.mode + " /S");
        EXPECT_FALSE(KeyThere(std::string(c.otherRoot) + kUninstallKey));
        EXPECT_EQ(Reg(kUserEnvironment, "Path"), c.path ? userPath + ";" + WindowsPath(folder) : userPath);

        // As "Apps and features" runs it: it returns once the programs, the
        // link, the entry and the PATH entry are gone; only the running
        // uninstall.exe and so its folder go a moment after it ends.
        ASSERT_TRUE(Wine(Words(*quiet)).Ok());
        for (const char* file : {"Ambrel_Nosk.exe", "nosk.exe", "README.txt"})
            EXPECT_FALSE(fs::exists(folder / file)) << file << " still there when the uninstaller returned";
        EXPECT_FALSE(fs::exists(link)) << "when the uninstaller returned";
        EXPECT_FALSE(KeyThere(key)) << "when the uninstaller returned";
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while ((fs::exists(folder) || fs::exists(link) || KeyThere(key)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(fs::exists(link));
        EXPECT_FALSE(KeyThere(key));
        EXPECT_EQ(Reg(kUserEnvironment, "Path"), userPath);
        Wine({"reg", "delete", kUserEnvironment, "/v", "Path", "/f"});
    }
}

// Installing again into another folder, for the same user or after an
// install for the machine: the earlier install is removed first, from disk,
// from PATH and from "Apps and features", and one entry is left.
TEST_F(WineSetup, InstallingIntoAnotherFolderRemovesTheEarlierInstall) {
    struct Case {
        const char* firstMode;
        const char* firstRoot;
        bool firstPath;
    };
    const Case cases[] = {{"CurrentUser", "HKCU", true}, {"AllUsers", "HKLM", false}};
    const std::string userPath = "C:\\keep\\this";
    const std::string userKey = std::string("HKCU") + kUninstallKey;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("first for ") + c.firstMode);
        const fs::path first = m_dir / (std::string("first-") + c.firstMode);
        const fs::path second = m_dir / (std::string("second-") + c.firstMode);
        const std::string firstKey = std::string(c.firstRoot) + kUninstallKey;
        ASSERT_TRUE(Wine({"reg", "add", kUserEnvironment, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", userPath, "/f"}).Ok());
        ASSERT_FALSE(KeyThere(firstKey)) << "installed before the test";

        std::vector<std::string> setup{m_setup, "/S", std::string("/") + c.firstMode};
        if (c.firstPath) setup.push_back("/PATH");
        setup.push_back("/D=" + WindowsPath(first));
        ASSERT_TRUE(Wine(setup).Ok());
        ASSERT_TRUE(fs::is_regular_file(first / "nosk.exe"));
        ASSERT_EQ(Reg(kUserEnvironment, "Path"), c.firstPath ? userPath + ";" + WindowsPath(first) : userPath);

        ASSERT_TRUE(Wine({m_setup, "/S", "/CurrentUser", "/PATH", "/D=" + WindowsPath(second)}).Ok());
        EXPECT_TRUE(fs::is_regular_file(second / "nosk.exe"));
        EXPECT_TRUE(Gone(first)) << first << " left behind";
        EXPECT_EQ(Reg(kUserEnvironment, "Path"), userPath + ";" + WindowsPath(second));
        EXPECT_EQ(Reg(userKey, "InstallLocation"), WindowsPath(second));
        if (std::string(c.firstRoot) != "HKCU") {
            EXPECT_FALSE(KeyThere(firstKey)) << "two entries";
        }

        const auto quiet = Reg(userKey, "QuietUninstallString");
        ASSERT_TRUE(quiet.has_value());
        ASSERT_TRUE(Wine(Words(*quiet)).Ok());
        EXPECT_TRUE(Gone(second));
        EXPECT_FALSE(KeyThere(userKey));
        EXPECT_EQ(Reg(kUserEnvironment, "Path"), userPath);
        Wine({"reg", "delete", kUserEnvironment, "/v", "Path", "/f"});
    }
}

}  // namespace
