// The channel on POSIX pty pairs: one port opened again and again (a
// named-pipe cable takes one opener only), and COM names resolved to
// device paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "channel/comm.h"
#include "service/served_port.h"
#include "ports/port_list.h"
#include "ports/port_names.h"
#include "support/paced_reader.h"
#include "support/pty.h"
#include "support/recording_owner.h"
#include "support/served_record.h"

namespace {

using namespace nosk;
using nosk::test::Bytes;
using nosk::test::PtyPair;
using nosk::test::RecordingOwner;
using namespace std::chrono_literals;

TEST(Channel, OpenIsExclusiveAndCloseLetsANewOpenServe) {
    PtyPair pty;
    RecordingOwner owner;
    CComm first, second;
    owner.comm = &first;
    first.SetOwner(&owner);
    ASSERT_EQ(first.Open(FixedComParam(), pty.SlavePath()), 1);
    // The same channel again, and a second channel on the held port.
    EXPECT_EQ(first.Open(FixedComParam(), pty.SlavePath()), 0);
    EXPECT_EQ(first.LastError().code, serial::DeviceStatus::Code::AlreadyOpen) << first.LastError().Message();
    EXPECT_EQ(second.Open(FixedComParam(), pty.SlavePath()), 0);
    EXPECT_EQ(second.LastError().code, serial::DeviceStatus::Code::Busy) << second.LastError().Message();
    EXPECT_FALSE(second.m_bConnected);

    first.Close();
    EXPECT_FALSE(first.m_bConnected);
    ASSERT_EQ(first.Open(FixedComParam(), pty.SlavePath()), 1);
    ASSERT_TRUE(pty.Send({0x02, 0x03, 0x03}));
    ASSERT_TRUE(owner.WaitFor([&] { return owner.FrameCount() == 1; }));
    // Exactly one watcher serves: a second one would deliver nothing more,
    // but two would race for the bytes; send many frames and count them.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    ASSERT_TRUE(owner.WaitFor([&] { return owner.FrameCount() == 51; }));
    const auto frames = owner.Frames();
    for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(frames[i], (Bytes{0x02, 0x01, 0x03}));
}

// Codes a settings record may carry but no line has: refused with the code
// named, and the port left closed for the next opener.
TEST(Channel, UnknownSettingCodesAreRefusedAndThePortIsReleased) {
    PtyPair pty;
    struct Case {
        const char* mentions;
        comParam param;
    };
    comParam parity = FixedComParam(), stop = FixedComParam(), flow = FixedComParam();
    parity.parity = 5;
    stop.stopBits = 3;
    flow.flowBits = 0x08;
    for (const Case& c : {Case{"parity setting 5", parity}, Case{"stop bit setting 3", stop},
                          Case{"flow control setting 8", flow}}) {
        SCOPED_TRACE(c.mentions);
        CComm comm;
        EXPECT_EQ(comm.Open(c.param, pty.SlavePath()), 0);
        EXPECT_EQ(comm.LastError().code, serial::DeviceStatus::Code::Unsupported);
        EXPECT_NE(comm.LastError().Message().find(c.mentions), std::string::npos) << comm.LastError().Message();
        EXPECT_FALSE(comm.m_bConnected);
        EXPECT_TRUE(serial::Device{}.Open(pty.SlavePath()));
    }
}

// A reply that went out whole stays with the device when the port closes
// at once (the server ending after the last board): on a pty, a purge
// would take it back from the other end's queue.
// A channel on a pty, its news going to a recording owner.
class ChannelOnPty : public ::testing::Test {
protected:
    ChannelOnPty() {
        owner.comm = &comm;
        comm.SetOwner(&owner);
    }
    PtyPair pty;
    RecordingOwner owner;
    CComm comm;
};

TEST_F(ChannelOnPty, CloseKeepsWhatWentOutForTheDeviceToRead) {
    ASSERT_EQ(comm.Open(FixedComParam(), pty.SlavePath()), 1);
    // More than the other end's line discipline holds: the rest waits in the pty.
    std::vector<std::uint8_t> reply(12000);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(comm.Write(reply.data(), reply.size()), 1);
    comm.Close();
    EXPECT_EQ(pty.Receive(reply.size(), std::chrono::seconds(5)), reply);
}

TEST_F(ChannelOnPty, OpenCloseCyclesLeaveNoDescriptorOrThreadBehind) {
    // Warm up once so lazily created process state is not counted.
    ASSERT_EQ(comm.Open(FixedComParam(), pty.SlavePath()), 1);
    comm.Close();
    const auto fds = nosk::test::OpenDescriptorCount();
    const auto threads = nosk::test::ThreadCount();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(comm.Open(FixedComParam(), pty.SlavePath()), 1) << "cycle " << i;
        if (i % 50 == 0) {
            ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
            ASSERT_TRUE(owner.WaitFor([&] { return owner.FrameCount() == std::size_t(i / 50 + 1); }));
        }
        comm.Close();
    }
    EXPECT_EQ(nosk::test::OpenDescriptorCount(), fds);
    EXPECT_EQ(nosk::test::ThreadCount(), threads);
}

TEST(PortNames, NumberedNamesAndTheirDevices) {
    EXPECT_EQ(serial::BuildPortName(1), "COM1");
    EXPECT_EQ(serial::BuildPortName(3), "COM3");
    EXPECT_EQ(serial::BuildPortName(4), "COM4");
    EXPECT_EQ(serial::BuildPortName(5), "\\\\.\\TELNET");
    EXPECT_EQ(serial::BuildPortName(9), "\\\\.\\TELNET");
    EXPECT_EQ(serial::BuildPortName(10), "COM10");

    unsetenv("NOSK_COM_DIR");
    EXPECT_EQ(serial::ResolveDevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(serial::ResolveDevicePath("COM3"), "/dev/ttyS2");
    EXPECT_EQ(serial::ResolveDevicePath("COM4"), "/dev/ttyS3");
    // COM5 to COM9 are the network port in the dialog's list, so typed
    // into the command they are too: no serial device stands behind them.
    EXPECT_EQ(serial::ResolveDevicePath("COM5"), std::nullopt);
    EXPECT_EQ(serial::ResolveDevicePath("COM9"), std::nullopt);
    EXPECT_TRUE(serial::IsNetworkPortName("COM5"));
    EXPECT_TRUE(serial::IsNetworkPortName("COM9"));
    EXPECT_FALSE(serial::IsNetworkPortName("COM4"));
    EXPECT_FALSE(serial::IsNetworkPortName("COM10"));
    EXPECT_FALSE(serial::IsNetworkPortName("/dev/COM5"));
    EXPECT_EQ(serial::ResolveDevicePath("COM10"), "/dev/ttyS9");
    EXPECT_EQ(serial::ResolveDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(serial::ResolveDevicePath("\\\\.\\TELNET"), std::nullopt);
    EXPECT_EQ(serial::ResolveDevicePath("COM0"), std::nullopt);
    EXPECT_EQ(serial::ResolveDevicePath(""), std::nullopt);
    setenv("NOSK_COM_DIR", "/tmp/ports", 1);
    EXPECT_EQ(serial::ResolveDevicePath("COM3"), "/tmp/ports/COM3");
    EXPECT_EQ(serial::ResolveDevicePath("COM12"), "/tmp/ports/COM12");
    EXPECT_EQ(serial::ResolveDevicePath("COM5"), std::nullopt);  // the folder cannot make it a serial line
    unsetenv("NOSK_COM_DIR");
}

// COM names in any case, as Windows reads them, and the network port's
// own name; how each is shown.
TEST(PortNames, AnyCaseAndTheNetworkPortsOwnName) {
    unsetenv("NOSK_COM_DIR");
    unsetenv("NOSK_TELNET");
    struct Case {
        const char* name;
        std::optional<std::string> path;
        bool network;
        const char* label;
    };
    const Case cases[] = {
        {"com3", "/dev/ttyS2", false, "com3 (/dev/ttyS2)"},
        {"Com12", "/dev/ttyS11", false, "Com12 (/dev/ttyS11)"},
        {"com7", std::nullopt, true, "com7"},
        {"TELNET", std::nullopt, true, "TELNET"},
        {"telnet", std::nullopt, true, "telnet"},
        {"\\\\.\\telnet", std::nullopt, true, "\\\\.\\telnet"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", false, "/dev/ttyUSB0"},
        {"COMX", "COMX", false, "COMX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serial::ResolveDevicePath(c.name), c.path);
        EXPECT_EQ(serial::IsNetworkPort(c.name), c.network);
        EXPECT_EQ(serial::PortLabel(c.name), c.label);
    }
    setenv("NOSK_COM_DIR", "/tmp/ports", 1);
    EXPECT_EQ(serial::ResolveDevicePath("com3"), "/tmp/ports/COM3");  // one link serves both spellings
    unsetenv("NOSK_COM_DIR");
    setenv("NOSK_TELNET", "rfc2217://127.0.0.1:4000", 1);
    EXPECT_EQ(serial::ResolveDevicePath("telnet"), "rfc2217://127.0.0.1:4000");
    EXPECT_EQ(serial::PortLabel("TELNET"), "TELNET (rfc2217://127.0.0.1:4000)");
    unsetenv("NOSK_TELNET");
}

// How a port found on the machine is shown in the dialog's list.
TEST(PortNames, FoundPortsAreShownByTheSystemsNameForThem) {
    const auto shown = [](const char* device, const char* description) {
        serial::PortInfo p;
        p.device = device;
        p.description = description;
        return serial::ShownName(p);
    };
    EXPECT_EQ(shown("COM7", "USB Serial Port (COM7)"), "USB Serial Port (COM7)");
    EXPECT_EQ(shown("COM1", "Communications Port"), "Communications Port (COM1)");
    EXPECT_EQ(shown("COM1", "Port (COM17)"), "Port (COM17) (COM1)");
    EXPECT_EQ(shown("COM7", ""), "Serial port (COM7)");
    EXPECT_EQ(shown("/dev/ttyUSB0", ""), "/dev/ttyUSB0");
}

TEST(PortNames, NumberedPortOpensWhatTheComFolderPointsAt) {
    PtyPair pty;
    const auto dir = std::filesystem::temp_directory_path() / ("nosk-com-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(pty.SlavePath(), dir / "COM3");
    setenv("NOSK_COM_DIR", dir.c_str(), 1);
    CComm comm;
    comParam p = FixedComParam();
    p.portNo = 3;
    EXPECT_EQ(comm.Open(p), 1) << comm.LastError().Message();
    comm.Close();
    p.portNo = 5;  // the network port has no device here
    EXPECT_EQ(comm.Open(p), 0);
    EXPECT_NE(comm.LastError().Message().find("TELNET"), std::string::npos) << comm.LastError().Message();
    unsetenv("NOSK_COM_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace

// A device that hangs up while the port is being opened: whichever way the
// race goes, the owner must learn why (a failed open, or a loss whose reason
// is kept), never an empty status.
TEST(Channel, HangUpDuringOpenIsNeverReportedWithoutAReason) {
    int lostAfterOpen = 0;
    for (int i = 0; i < 300; ++i) {
        PtyPair pty;
        RecordingOwner owner;
        CComm comm;
        owner.comm = &comm;
        comm.SetOwner(&owner);
        // Spread the hang-up over the open's steps, up to the watcher's start.
        const auto delay = std::chrono::microseconds(i % 60 * 5);
        std::thread device([&] {
            std::this_thread::sleep_for(delay);
            pty.HangUp();
        });
        const int opened = comm.Open(FixedComParam(), pty.SlavePath());
        device.join();
        if (opened == 0) {
            EXPECT_NE(comm.LastError().code, serial::DeviceStatus::Code::Ok) << "failed open " << i;
            continue;
        }
        ASSERT_TRUE(owner.WaitFor([&] { return owner.Count(WM_COMM_LOST) == 1; })) << "open " << i;
        ++lostAfterOpen;
        EXPECT_EQ(comm.LastError().code, serial::DeviceStatus::Code::HungUp) << "open " << i << ": "
                                                                              << comm.LastError().Message();
        comm.Close();
    }
    EXPECT_GT(lostAfterOpen, 0) << "no open outran the hang-up: the race was not exercised";
}

// A board swapped on the port may start with the block the last one ended
// on: that is no retry. (A named-pipe cable takes one opener only.)
TEST(ServedAgain, TheFirstBlockAfterReopeningIsNoRetry) {
    nosk::test::ServedRecord record;
    PtyPair pty;
    ServedPort port{record.Hooks()};
    port.SetImage(std::make_shared<const Image>(nosk::test::Pattern(1000)));
    for (int opening = 0; opening < 2; ++opening) {
        if (opening > 0) port.Close();
        ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();
        ASSERT_TRUE(pty.Send(nosk::test::BlockFrame(0, 100)));
        ASSERT_EQ(pty.Receive(100).size(), 100u);
        ASSERT_TRUE(record.WaitFor([&] { return record.Progress().size() == std::size_t(opening + 1); }));
    }
    EXPECT_EQ(port.Retries(), 0u);
    EXPECT_EQ(port.BlocksServed(), 2u);
}

// A pty frees room for the writer only when its reader has taken a whole
// buffer of about 3.5 KiB: a reader at 2,000 bytes a second leaves the
// writer waiting 1 to 1.8 s at a time although it never stops. That is a
// slow line, not a stalled one: no write error, every byte in place.
TEST(ServedSlowly, AReaderSlowerThanThePtysRoomStepsGetsNoWriteError) {
    nosk::test::ServedRecord record;
    PtyPair pty;
    const auto image = std::make_shared<const Image>(nosk::test::Pattern(40000));
    ServedPort port{record.Hooks()};
    port.SetImage(image);
    ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();
    nosk::test::PacedReader line(pty, 2000);
    ASSERT_TRUE(pty.Send(nosk::test::BlockFrame(0, 32768)));
    // The pty takes about 17 KB at once; the rest goes in several steps.
    ASSERT_TRUE(record.WaitFor([&] { return !record.Progress().empty() || !record.WriteErrors().empty(); }, 60s));
    EXPECT_TRUE(record.WriteErrors().empty()) << record.WriteErrors().front().Message();
    const Bytes got = line.Take();
    // How much the pty holds at once grows when the kernel's flush runs late
    // on a loaded machine; 8,000 bytes is still two steps of 1.8 s each,
    // both longer than the write's 1 s stall limit.
    EXPECT_GE(got.size(), 8000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image->Bytes().begin())) << "bytes out of place";
}
