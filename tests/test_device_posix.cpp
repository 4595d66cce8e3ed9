// The POSIX device layer's own promises, against pty pairs: termios
// settings, locking against a second opener, adopting descriptors, and the
// messages errno values give.
#include "ports/device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_test.h"
#include "support/line_rate_linux.h"

using namespace std::chrono_literals;
using nosk::serial::Device;
using nosk::serial::DeviceStatus;
using nosk::serial::FIXED_LINE;
using nosk::serial::FlowControl;
using nosk::serial::LineSettings;
using nosk::serial::Parity;
using nosk::serial::StopBits;
constexpr auto kNone = Parity::None;
constexpr auto kOne = StopBits::One;
constexpr auto kNoFlow = FlowControl::None;
using nosk::serial::WaitResult;
using nosk::test::DeviceTest;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using Code = DeviceStatus::Code;

namespace {

// EXPECT rather than ASSERT, because ASSERT needs a function that returns void. If tcgetattr
// fails, the failure is recorded with the errno text and the caller gets the zeroed struct, so its
// own checks still run.
termios ReadTermios(const Device& dev) {
    termios t{};
    EXPECT_EQ(tcgetattr(dev.NativeHandle(), &t), 0) << std::strerror(errno);
    return t;
}

}  // namespace

// --- opening and line settings ---------------------------------------------

TEST_F(DeviceTest, ConfigureMakesTheLineRaw115200_8N1) {
    // The body neither opens nor configures dev: every check here relies on the fixture having
    // done both.
    EXPECT_TRUE(dev.IsOpen());
    EXPECT_EQ(dev.Name(), pty.SlavePath());
    EXPECT_GE(dev.NativeHandle(), 0);

    termios t = ReadTermios(dev);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0u);
    // CLOCAL makes the line ignore carrier, and CREAD turns the receiver on; without CREAD no
    // input would be delivered.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // Any of these would change binary data: IXON takes 0x11 and 0x13 out of the stream, ICRNL
    // turns 0x0d into 0x0a, INLCR does the reverse, and ISTRIP clears the top bit, making 0xff
    // into 0x7f.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With both at zero a read returns at once with whatever is queued, even if that is nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // Without this flag a program started by exec would inherit the descriptor and could keep the
    // port open after the device is closed here.
    EXPECT_EQ(fcntl(dev.NativeHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(fcntl(dev.NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
}

// A pty forces CS8 and clears PARENB whatever is asked, so only the bits it
// keeps (speed, PARODD, CMSPAR, CSTOPB, flow control) can be checked here.
TEST_F(DeviceTest, ConfigureAppliesEachSupportedSetting) {
    // All bits in a Set mask must be on and all bits in a Clear mask off; a bit in neither is not
    // checked. The "even" row, for example, can only show that PARODD and CMSPAR are off, since
    // the pty does not keep PARENB.
    struct Case {
        const char* label;
        LineSettings settings;
        speed_t speed;
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    };
    // The order of the rows matters. They run on one open device, so each starts from what the row
    // before left behind: "space" must clear the PARODD that "mark" set while keeping CMSPAR, and
    // the last row must get from a numeric rate back to the B115200 constant.
    const Case cases[] = {
        {"9600 odd", {9600, 8, Parity::Odd, kOne, kNoFlow}, B9600, PARODD, CMSPAR | CSTOPB | CRTSCTS, 0, IXON | IXOFF},
        {"even", {19200, 8, Parity::Even, kOne, kNoFlow}, B19200, 0, PARODD | CMSPAR, 0, 0},
        {"mark", {57600, 8, Parity::Mark, kOne, kNoFlow}, B57600, CMSPAR | PARODD, 0, 0, 0},
        {"space", {230400, 8, Parity::Space, kOne, kNoFlow}, B230400, CMSPAR, PARODD, 0, 0},
        {"two stop bits", {50, 8, kNone, StopBits::Two, kNoFlow}, B50, CSTOPB, 0, 0, 0},
        {"RTS/CTS", {921600, 8, kNone, kOne, FlowControl::RtsCts}, B921600, CRTSCTS, 0, 0, IXON | IXOFF},
        {"XON/XOFF", {4000000, 7, kNone, kOne, FlowControl::XonXoff}, B4000000, 0, CRTSCTS, IXON | IXOFF, 0},
        {"back to 8N1", FIXED_LINE, B115200, 0, PARODD | CMSPAR | CSTOPB | CRTSCTS, 0, IXON | IXOFF},
        // No constant of its own: set as a number (speed 0: none to compare).
        {"12345 baud", {12345, 8, kNone, kOne, kNoFlow}, 0, 0, PARODD | CSTOPB | CRTSCTS, 0, IXON | IXOFF},
        {"250000 two stop bits", {250000, 8, kNone, StopBits::Two, kNoFlow}, 0, CSTOPB, PARODD, 0, 0},
        {"back to 8N1 from a number", FIXED_LINE, B115200, 0, PARODD | CMSPAR | CSTOPB | CRTSCTS, 0, IXON | IXOFF},
    };
    // The tty's default start/stop characters already are 0x11/0x13; move
    // them so that Configure has to set them.
    termios odd = ReadTermios(dev);
    odd.c_cc[VSTART] = 0x01;
    odd.c_cc[VSTOP] = 0x02;
    ASSERT_EQ(tcsetattr(dev.NativeHandle(), TCSANOW, &odd), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceStatus s = dev.Configure(c.settings);
        ASSERT_TRUE(s) << s.Message();
        termios t = ReadTermios(dev);
        // The two rows with speed 0, 12345 and 250000 baud, skip this comparison and are checked
        // by the numeric rate below.
        if (c.speed != 0) {
            EXPECT_EQ(cfgetospeed(&t), c.speed);
            EXPECT_EQ(cfgetispeed(&t), c.speed);
        }
        // Compared as a plain number, so rates with and without a constant are covered alike: the
        // 12345 row must read back as 12345 from both ends of the pair.
        EXPECT_EQ(nosk::test::ReadLineRate(dev.NativeHandle()), c.settings.baudRate);
        EXPECT_EQ(nosk::test::ReadLineRate(pty.Master()), c.settings.baudRate);
        // Compared with the whole mask, not just with zero: for "mark" a non-zero test would also
        // accept CMSPAR without PARODD, which is space parity.
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
        // Only the XON/XOFF row comes in here. The 0x01 and 0x02 planted before the loop would
        // still be in place if no Configure call had replaced them.
        if (c.iflagSet & IXON) {
            EXPECT_EQ(t.c_cc[VSTART], 0x11);
            EXPECT_EQ(t.c_cc[VSTOP], 0x13);
        }
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
    }
}

TEST_F(DeviceTest, UnsupportedSettingsAreRefusedAndLeaveTheLineAlone) {
    struct Case {
        const char* label;
        LineSettings settings;
        const char* mentions;
    };
    // Apart from its one unsupported value, each row asks for things the line could do, and all
    // differ from the line's present 9600 baud and, in most rows, its two stop bits. A Configure
    // that applied settings before finding the bad one would therefore show up below. The second
    // row checks that a supported flag beside DTR/DSR does not get the request half accepted.
    const Case cases[] = {
        {"DTR/DSR flow", {115200, 8, kNone, kOne, FlowControl::DtrDsr}, "DTR/DSR"},
        {"DTR/DSR with RTS/CTS", {115200, 8, kNone, kOne, FlowControl::DtrDsr | FlowControl::RtsCts}, "DTR/DSR"},
        {"1.5 stop bits", {115200, 8, kNone, StopBits::OneAndHalf, kNoFlow}, "stop bits"},
        {"9 data bits", {115200, 9, kNone, kOne, kNoFlow}, "data bits"},
        {"4 data bits", {115200, 4, kNone, kOne, kNoFlow}, "data bits"},
        {"0 baud", {0, 8, kNone, kOne, kNoFlow}, "baud"},
    };
    // Something other than the defaults, to see that a refusal changes nothing.
    ASSERT_TRUE(dev.Configure({9600, 8, kNone, StopBits::Two, kNoFlow}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceStatus s = dev.Configure(c.settings);
        EXPECT_EQ(s.code, Code::Unsupported);
        EXPECT_NE(s.Message().find(c.mentions), std::string::npos) << s.Message();
        EXPECT_NE(s.Message().find(pty.SlavePath()), std::string::npos) << s.Message();
        // Read afresh after each refusal. Had "DTR/DSR flow" been applied in part, the speed would
        // now be B115200 or CSTOPB would be off.
        termios t = ReadTermios(dev);
        EXPECT_EQ(cfgetospeed(&t), B9600);
        EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    }
    DeviceStatus s = dev.Configure({115200, 8, kNone, kOne, FlowControl::DtrDsr});
    EXPECT_NE(s.Message().find("not supported on this platform"), std::string::npos) << s.Message();
}

// Both devices live in one process, so the exclusion must hold between two opens of the same
// program as well. POSIX record locks taken with fcntl would not give that, as they never conflict
// within a process.
TEST_F(DeviceTest, SecondOpenIsBusyUntilTheHolderCloses) {
    Device other;
    DeviceStatus s = other.Open(pty.SlavePath());
    EXPECT_EQ(s.code, Code::Busy);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_NE(s.Message().find("open " + pty.SlavePath()), std::string::npos) << s.Message();
    EXPECT_NE(s.Message().find("another program holds the port"), std::string::npos) << s.Message();

    // The holder also marks the tty exclusive for non-root openers.
    int excl = 0;
    // The flag is read rather than tried out with another open, because a run as root would get
    // past it.
    ASSERT_EQ(ioctl(dev.NativeHandle(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);

    dev.Close();
    dev.Close();  // a second close is harmless
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(dev.NativeHandle(), -1);

    ASSERT_TRUE(other.Open(pty.SlavePath()));
    other.Close();
    // The exclusive flag is sticky on a pty: closing must have cleared it.
    int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // For a non-root run a flag left set would already fail this open with EBUSY; root gets in,
    // and the ioctl below finds the flag instead.
    ASSERT_GE(fd, 0);
    // Starts at -1 so that a 0 can only have come from the ioctl.
    excl = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    ::close(fd);
}

TEST(DeviceOpen, MissingPathGivesEnoentNamingThePath) {
    Device dev;
    const std::string path = "/dev/nosk-no-such-port-" + std::to_string(::getpid());
    DeviceStatus s = dev.Open(path);
    EXPECT_EQ(s.code, Code::NoSuchPort);
    EXPECT_EQ(s.os_error, ENOENT);
    EXPECT_NE(s.Message().find(path), std::string::npos) << s.Message();
    EXPECT_NE(s.Message().find(std::strerror(ENOENT)), std::string::npos) << s.Message();
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(dev.NativeHandle(), -1);
}

TEST(DeviceOpen, AFileIsNotASerialDeviceAndIsLeftUnlocked) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("nosk-not-a-port-" + std::to_string(::getpid()))).string();
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the device looks at it.
    std::ofstream(path) << "data";
    Device dev;
    DeviceStatus s = dev.Open(path);
    EXPECT_EQ(s.code, Code::NotASerialDevice);
    EXPECT_NE(s.Message().find(path + ": not a serial device"), std::string::npos) << s.Message();
    EXPECT_FALSE(dev.IsOpen());
    // Nothing was locked on the way out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a lock that is still held fail the check at once instead of hanging the test.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    std::filesystem::remove(path);
}

// A pty has no low-latency mode to give (TIOCGSERIAL: ENOTTY): the open
// goes on, and the trace says why nothing was set.
TEST(DeviceOpen, ALineWithoutLowLatencyModeOpensAndTheTraceSaysSo) {
    // Each line is copied into a string, since a string_view does not own its text. The trace is
    // declared before dev and so is destroyed after it, which keeps the pointer in the options
    // valid for the device's whole life.
    struct Lines : nosk::serial::Trace {
        std::vector<std::string> lines;
        void Line(std::string_view text) override { lines.emplace_back(text); }
    } trace;
    PtyPair pty;
    Device dev;
    nosk::serial::OpenOptions options;
    options.trace = &trace;
    ASSERT_TRUE(dev.Open(pty.SlavePath(), options).ok());
    // ASSERT, because the next check indexes the first element. The count is taken before
    // Configure and Write, so it covers the open alone.
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0], "low latency: not offered by the driver of " + pty.SlavePath() + " (" +
                                  std::strerror(ENOTTY) + ")");
    ASSERT_TRUE(dev.Configure(FIXED_LINE).ok());
    std::size_t written = 0;
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(dev.Write(bytes, 1s, written).ok());
    EXPECT_EQ(pty.Receive(3), bytes);
}

// --- hang-up ---------------------------------------------------------------

// A pty drops what the device sent but the tool did not read when the line
// goes: the hang-up must not hide behind it.
TEST_F(DeviceTest, UnreadInputDoesNotHideAHangUp) {
    ASSERT_TRUE(pty.Send({1, 2, 3}));
    // Waits until the bytes have reached the slave's queue; hanging up earlier could leave nothing
    // unread and the test would prove nothing.
    ASSERT_EQ(nosk::test::WaitQueued(dev, 3), 3u);
    pty.HangUp();
    DeviceStatus err;
    EXPECT_EQ(dev.WaitReadable(1s, &err), WaitResult::HungUp);
    EXPECT_EQ(err.code, Code::HungUp);
    std::uint8_t buf[16];
    // A value no 16-byte read can give, so the zero below shows that the failed read set the count
    // itself.
    std::size_t got = 99;
    EXPECT_EQ(dev.ReadNoWait(buf, got).code, Code::HungUp);
    EXPECT_EQ(got, 0u);
}

// --- adopting a descriptor, ownership and moves ----------------------------

namespace {

// A master the test makes itself, for Adopt (which takes ownership).
int NewMaster(std::string& slavePath) {
    // O_NONBLOCK is left out on purpose of the check in the adopt test: finding it set there shows
    // that Adopt turned it on.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return -1;
    char name[128] = {};
    // The slave has to be granted and unlocked before it can be opened. The chain stops at the
    // first failure, and slavePath is then left as it was.
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return -1;
    }
    slavePath = name;
    return m;
}

}  // namespace

TEST(DeviceAdopt, AnAdoptedMasterTalksToTheOpenedSlave) {
    std::string slavePath;
    int m = NewMaster(slavePath);
    ASSERT_GE(m, 0);
    Device master;
    ASSERT_TRUE(master.Adopt(m, "pty master"));
    EXPECT_EQ(master.Name(), "pty master");
    // The same number, not a duplicate, which lets the test follow the descriptor through fcntl
    // after the close.
    EXPECT_EQ(master.NativeHandle(), m);
    EXPECT_NE(fcntl(m, F_GETFL) & O_NONBLOCK, 0);

    Device slave;
    ASSERT_TRUE(slave.Open(slavePath));
    ASSERT_TRUE(slave.Configure(FIXED_LINE));
    ASSERT_TRUE(slave.Purge());

    const auto data = Pattern(20000);  // more than the pty buffers
    std::size_t written = 0;
    // The write needs its own thread: it cannot finish until the slave below has read part of the
    // data. If an ASSERT leaves the test early, the future's destructor waits for the writer, and
    // the objects it refers to were declared earlier, so they are still alive.
    auto writer = std::async(std::launch::async, [&] { return master.Write(data, 10s, written); });
    std::vector<std::uint8_t> got;
    // Ends when all 20000 bytes are in, or when a wait gives anything but Readable, such as five
    // seconds of silence. Data cut short then fails the comparison below instead of hanging the
    // test.
    while (got.size() < data.size() && slave.WaitReadable(5s) == WaitResult::Readable) {
        std::uint8_t buf[4096];
        std::size_t n = 0;
        ASSERT_TRUE(slave.ReadNoWait(buf, n));
        got.insert(got.end(), buf, buf + n);
    }
    // get() also joins the writer's result to this thread, so it must come before `written` is
    // read.
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(got, data);

    // Closing the adopted master is a hang-up for the slave.
    master.Close();
    EXPECT_EQ(fcntl(m, F_GETFD), -1);
    EXPECT_EQ(slave.WaitReadable(1s), WaitResult::HungUp);
}

TEST(DeviceAdopt, RefusedAdoptStillClosesTheDescriptor) {
    Device dev;
    DeviceStatus s = dev.Adopt(-1, "nothing");
    EXPECT_EQ(s.code, Code::NotOpen);
    EXPECT_FALSE(dev.IsOpen());

    PtyPair pty;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    std::string otherPath;
    int m = NewMaster(otherPath);
    ASSERT_GE(m, 0);
    // Refused because dev already holds a port. Ownership of m passed with the call all the same,
    // so the caller must not close it afterwards.
    EXPECT_FALSE(dev.Adopt(m, "second"));
    EXPECT_EQ(fcntl(m, F_GETFD), -1) << "descriptor leaked";
    EXPECT_EQ(dev.Name(), pty.SlavePath());
}

TEST(DeviceOwnership, MovesTransferThePortAndDestructionReleasesIt) {
    PtyPair a, b;
    // The optional lets the test destroy the moved-from device at a chosen point while the new
    // owner lives on.
    std::optional<Device> first(std::in_place);
    ASSERT_TRUE(first->Open(a.SlavePath()));
    const int fd = first->NativeHandle();

    Device moved(std::move(*first));
    EXPECT_EQ(moved.NativeHandle(), fd);
    EXPECT_EQ(moved.Name(), a.SlavePath());
    EXPECT_FALSE(first->IsOpen());
    EXPECT_EQ(first->NativeHandle(), -1);
    first.reset();  // destroying the moved-from shell must not close the port
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    // The claim on the port has to move along with the descriptor: a fresh device is still turned
    // away.
    EXPECT_EQ(Device().Open(a.SlavePath()).code, Code::Busy);

    // Assigning over an open device closes what it held.
    Device second;
    ASSERT_TRUE(second.Open(b.SlavePath()));
    second = std::move(moved);
    EXPECT_EQ(second.Name(), a.SlavePath());
    {
        Device probe;
        EXPECT_TRUE(probe.Open(b.SlavePath())) << "b still held after assignment";
    }  // the destructor releases b again
    EXPECT_TRUE(Device().Open(b.SlavePath()));

    // A moved-from device can be opened again.
    Device reused;
    ASSERT_TRUE(reused.Open(b.SlavePath()));
    Device sink(std::move(reused));
    // Busy and not AlreadyOpen: the moved-from device no longer counts itself as open and really
    // tries the port.
    ASSERT_EQ(reused.Open(b.SlavePath()).code, Code::Busy);  // sink holds b
    sink.Close();
    EXPECT_TRUE(reused.Open(b.SlavePath()));
}

TEST(DeviceOwnership, NoDescriptorLeaksOverManyCycles) {
    PtyPair pty;
    ASSERT_FALSE(pty.SlavePath().empty());
    // Taken once the pty pair exists, so its own descriptors are in both counts. Over 200 cycles
    // even one descriptor lost per cycle would stand out clearly.
    const std::size_t before = nosk::test::OpenDescriptorCount();
    for (int i = 0; i < 200; ++i) {
        Device dev;
        ASSERT_TRUE(dev.Open(pty.SlavePath())) << "cycle " << i;
        ASSERT_TRUE(dev.Configure(FIXED_LINE));
        Device refused;
        ASSERT_EQ(refused.Open(pty.SlavePath()).code, Code::Busy);  // failure path
        ASSERT_FALSE(refused.Open("/dev/nosk-no-such-port"));
        dev.Cancel();
        // With a zero wait a timeout would be due as well; the pending cancel takes precedence.
        ASSERT_EQ(dev.WaitReadable(0ms), WaitResult::Cancelled);
        if (i % 2) dev.Close();  // else the destructor closes
    }
    EXPECT_EQ(nosk::test::OpenDescriptorCount(), before);
}

// --- messages --------------------------------------------------------------

TEST(DeviceStatusMessage, SaysWhatFailedAndWhy) {
    struct Case {
        Code code;
        int os_error;
        const char* what;
        std::string expected;
    };
    // The rows fix how a message is put together: `what`, then the system's text if os_error is
    // set, then the code's own explanation in brackets. With os_error 0 the explanation usually
    // follows the colon directly. OsError adds no explanation, and Unsupported shows `what` alone,
    // since that already names the reason.
    const Case cases[] = {
        {Code::Busy, EBUSY, "open /dev/ttyUSB0",
         std::string("open /dev/ttyUSB0: ") + std::strerror(EBUSY) + " (another program holds the port)"},
        {Code::OsError, EACCES, "open /dev/ttyS9", std::string("open /dev/ttyS9: ") + std::strerror(EACCES)},
        {Code::NoSuchPort, ENOENT, "open /dev/ttyUSB3",
         std::string("open /dev/ttyUSB3: ") + std::strerror(ENOENT) + " (no such port on this system)"},
        {Code::NoSuchPort, 0, "open \\\\.\\TELNET", "open \\\\.\\TELNET: no such port on this system"},
        {Code::NotASerialDevice, 0, "open /tmp/x", "open /tmp/x: not a serial device"},
        {Code::NotOpen, 0, "write", "write: the port is not open"},
        {Code::Busy, 0, "open /dev/ttyUSB0", "open /dev/ttyUSB0: busy (another program holds the port)"},
        {Code::HungUp, EIO, "read /dev/ttyUSB0",
         std::string("read /dev/ttyUSB0: ") + std::strerror(EIO) + " (the device went away)"},
        {Code::HungUp, 0, "wait /dev/ttyUSB0", "wait /dev/ttyUSB0: the device went away"},
        {Code::TimedOut, 0, "write /dev/ttyUSB0", "write /dev/ttyUSB0: timed out"},
        {Code::Cancelled, 0, "write /dev/ttyUSB0", "write /dev/ttyUSB0: cancelled"},
        {Code::Unsupported, 0, "configure COM3: 12345 baud is not a rate this platform offers",
         "configure COM3: 12345 baud is not a rate this platform offers"},
    };
    for (const Case& c : cases) {
        // Filled in by hand, so each combination is tested without a device that fails in that
        // way.
        DeviceStatus s;
        s.code = c.code;
        s.os_error = c.os_error;
        s.what = c.what;
        EXPECT_EQ(s.Message(), c.expected);
        EXPECT_EQ(s.Message().find('\n'), std::string::npos);
    }
}
