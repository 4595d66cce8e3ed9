/*
 * Carries out serving one port, fetching as a device, listing ports and a self-contained demo. The
 * serving side hands a loaded image to a ServedPort and sleeps in a loop; the port's callbacks
 * leave news in shared locals and wake that loop, which draws the progress and decides the exit
 * status. The fetching side runs PlayDevice over a DeviceClient: RunFetch points it at a named
 * port, RunDemo at one end of a pty pair whose other end a ServedPort answers.
 */
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "cli/console_guard.h"
#include "cli/device_client.h"
#include "cli/port_messages.h"
#include "cli/port_table.h"
#include "cli/progress.h"
#include "cli/signal_waiter.h"
#include "cli/trace_file.h"
#include "cli/terminal.h"
#include "serial/port_list.h"
#include "serial/port_names.h"
#include "serial/pty_pair.h"
#include "service/image_store.h"
#include "service/served_port.h"
#include "service/time_stamp.h"

namespace nosk::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Goes to stderr, so that redirecting stdout captures a command's results without its complaints.
void Say(const std::string& text) { std::fprintf(stderr, "nosk: %s\n", text.c_str()); }

// Says why and returns true when `port` is the system console's.
bool RefuseConsole(const std::string& port, const std::string& doing, const std::string& verb) {
    const auto refusal = ConsoleRefusal(port, doing, verb);
    if (refusal) Say(*refusal);
    return refusal.has_value();
}

// Opens a port as the device's end of the cable, at the fixed settings.
serial::DeviceStatus OpenAsDevice(serial::Device& dev, const std::string& port) {
    const auto path = serial::ResolveDevicePath(port);
    if (!path) return {serial::DeviceStatus::Code::NoSuchPort, 0, "open " + port};
    if (auto st = dev.Open(*path); !st) return st;
    if (auto st = dev.Configure(serial::FIXED_LINE); !st) return st;
    // The control lines are raised once the settings hold, and the purge comes last, so that bytes
    // from before the session are not read as the first reply.
    dev.SetDtr(true);
    dev.SetRts(true);
    return dev.Purge();
}

// What the fixed line carries at most: ten bits a byte at 8-N-1.
constexpr double kLineBytesPerSecond = serial::FIXED_LINE.baudRate / 10.0;

// The fixed seed makes the bytes the same on every run, so a mismatch can be reproduced. Each byte
// is the low eight bits of one generator output.
std::vector<std::uint8_t> SampleImage(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 gen(20101);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

// What a device does at power-up: a link check, the time, then the image in
// blocks, with progress. Says what failed and returns nullopt on failure.
struct Session {
    std::string clock;  // the decoded time reply
    double seconds = 0;  // for the blocks
};
// Stops at the first step that fails; `out` may then hold the blocks that had already arrived. A
// reply that was merely late or lost has been retried inside the client before a failure is seen
// here.
std::optional<Session> PlayDevice(DeviceClient& client, const std::string& port, std::uint32_t offset,
                                  std::span<std::uint8_t> out, std::uint16_t block, bool quiet) {
    if (auto st = client.LinkCheck(); !st) {
        Say("link check failed: " + ExchangeProblem(port, st));
        return std::nullopt;
    }
    std::array<std::uint8_t, protocol::TIME_STAMP_LEN> stamp{};
    if (auto st = client.GetTime(stamp); !st) {
        Say("time request failed: " + ExchangeProblem(port, st));
        return std::nullopt;
    }
    Session session;
    // A stamp that does not decode is shown as such but does not end the session: the exchange
    // itself worked, and the image can still be fetched.
    session.clock = DecodeTimeStamp(stamp.data()).value_or("(not a valid time stamp)");

    ProgressReporter progress(stderr, StderrIsTerminal(), quiet, StderrColumns);
    TransferMeter meter(kLineBytesPerSecond);
    const auto start = Clock::now();
    auto lastShown = start;
    // A terminal is redrawn up to ten times a second; a log file gets at most about one update a
    // second.
    const auto every = std::chrono::milliseconds(StderrIsTerminal() ? 100 : 1000);
    auto st = client.Fetch(offset, out, block, [&](std::size_t done) {
        const auto now = Clock::now();
        meter.Block(done, now);
        // The second test lets the last block through however soon it follows the one before, so
        // the display ends at the full size. With 100 ms between updates, blocks done at 40, 80
        // and 120 ms give one update, at 120, unless an earlier one is the last.
        if (now - lastShown >= every || done == out.size()) {
            progress.Update(done, out.size(), meter.Read(now));
            lastShown = now;
        }
    });
    // Read before Finish, so that closing the display is not counted in the transfer rate.
    session.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    progress.Finish();
    if (!st) {
        Say("fetch failed: " + ExchangeProblem(port, st));
        return std::nullopt;
    }
    return session;
}

}  // namespace

namespace {

// Runs until a stop signal (status 0) or the loss of the port (status 1). Whatever can fail
// without the port, such as loading the image or opening the trace, is done before the port is
// opened.
int RunServeOne(const ServeOptions& o, const std::string& portName) {
    // Before any thread starts, so that every thread leaves the stop signals
    // to this one.
    SignalWaiter waiter;
    if (int e = waiter.SetupError(); e != 0) {
        Say("cannot set up signal handling: " + serial::OsErrorText(e));
        return 1;
    }

    auto loaded = LoadImageFile(o.file);
    if (!loaded) {
        Say(loaded.error.message);
        return 1;
    }
    const std::string where = PortLabel(portName);
    if (!o.force && RefuseConsole(portName, "serving", "serve")) return 1;

    // Guards the two statuses below, which the callbacks write and the loop at the end reads.
    std::mutex lostLock;
    std::optional<serial::DeviceStatus> lostStatus;
    std::optional<serial::DeviceStatus> writeError;
    TransferMeter meter(kLineBytesPerSecond);
    // The position moves once a block's reply went out whole.
    std::atomic<std::uint32_t> position{0};
    const ServedPort* served = nullptr;  // set before the port opens, so before any block
    ServedPort::Events events;
    events.progress = [&](std::uint32_t pos) {
        position = pos;
        meter.Block(served->BytesServed());
    };
    // The lock is let go before Notify, so that the loop it wakes does not at once block on it.
    events.lost = [&](const serial::DeviceStatus& st) {
        {
            std::lock_guard lock(lostLock);
            lostStatus = st;
        }
        waiter.Notify();
    };
    events.writeError = [&](const serial::DeviceStatus& st) {
        {
            std::lock_guard lock(lostLock);
            writeError = st;
        }
        waiter.Notify();
    };
    std::unique_ptr<TraceFile> trace;
    // An empty trace name or "-" means stderr; any other name is a file.
    const bool traceToStderr = o.trace && (o.trace->empty() || *o.trace == "-");
    if (o.trace) {
        trace = traceToStderr ? std::make_unique<TraceFile>(stderr) : std::make_unique<TraceFile>(*o.trace);
        if (!trace->Ok()) {
            Say("cannot write the trace to " + *o.trace + ": " + serial::OsErrorText(errno));
            return 1;
        }
    }
    // Declared after the trace, the meter and the locals the callbacks capture, so it is destroyed
    // before them on every return path and does not outlive what it points to.
    ServedPort port(events);
    served = &port;
    // Image and trace are in place before Open, since a device may send its first request as soon
    // as the port is open.
    port.SetImage(loaded.image);
    port.SetTrace(trace.get());
    if (!port.Open(portName)) {
        Say(OpenProblem(portName, port.LastError()));
        return 1;
    }
    if (trace)
        trace->Line("serving " + o.file + " (" + std::to_string(loaded.image->Length()) + " bytes) on " + where +
                    " at " + serial::Describe(serial::FIXED_LINE));
    // Trace lines on the terminal would tear a live bar apart.
    ProgressReporter progress(stderr, StderrIsTerminal() && !traceToStderr, o.quiet, StderrColumns);
    if (!o.quiet)
        progress.Message("nosk: serving " + o.file + " (" + std::to_string(loaded.image->Length()) + " bytes) on " +
                         where + " at " + serial::Describe(serial::FIXED_LINE) + "; Ctrl-C stops");
    if (loaded.image->Length() == 0)
        progress.Message("nosk: warning: " + o.file + " is empty; the device will receive only zeros");
    // A lambda, so that the figures are read when the summary is printed, after the port has
    // closed, and not now.
    const auto summary = [&] { return "nosk: " + FormatServeSummary(meter.Read(), port.Retries()); };

    // Quiet: nothing to redraw, so sleep until there is news.
    const auto tick = std::chrono::milliseconds(o.quiet ? -1 : StderrIsTerminal() ? 250 : 1000);
    // Each pass waits for a signal, a Notify or the tick, then reports write errors, redraws, and
    // last looks at the reasons to stop.
    for (;;) {
        const auto wake = waiter.Wait(tick);
        bool gone = false;
        {
            std::lock_guard lock(lostLock);
            // A hang-up is told once, when the watcher reports the loss.
            if (writeError && writeError->code != serial::DeviceStatus::Code::HungUp)
                progress.Message("nosk: " + WriteProblem(portName, *writeError));
            // Cleared once told, so that one error is not repeated at every tick. lostStatus stays
            // set, because its text is needed further down.
            writeError.reset();
            gone = lostStatus.has_value();
        }
        // Until a frame has been answered there is no progress to show, and the opening messages
        // stand alone.
        if (port.FramesAnswered() > 0) progress.Update(position, port.Length(), meter.Read());
        if (wake.os_error != 0) {
            progress.Message("nosk: waiting for signals failed: " + serial::OsErrorText(wake.os_error));
            return 1;
        }
        // Tested before the loss: if the user stops the server just as the cable goes, it counts
        // as a normal stop with status 0.
        if (wake.signal) {
            port.Close();
            progress.Message("nosk: stopped; " + where + " closed");
            progress.Message(summary());
            return 0;
        }
        if (gone) {
            // Closed before the lock is taken, so that a callback still running can get the lock
            // and return while the port shuts down.
            port.Close();
            std::lock_guard lock(lostLock);
            progress.Message("nosk: " + LineProblem(portName, *lostStatus) + "; check the cable or adapter and start again");
            progress.Message(summary());
            return 1;
        }
    }
}

}  // namespace

// The single-port path needs exactly one named port, no patterns and no waiting. Two ports, or
// none with a pattern, go to RunServeMany.
int RunServe(const ServeOptions& options) {
    if (options.ports.size() != 1 || !options.patterns.empty() || options.wait) return RunServeMany(options);
    return RunServeOne(options, options.ports.front());
}

// Holds the whole range in memory and writes the output file only after the last block is in, so a
// failed transfer leaves an earlier file as it was.
int RunFetch(const FetchOptions& o) {
    if (!o.force && RefuseConsole(o.port, "fetching", "fetch")) return 1;
    serial::Device dev;
    if (auto st = OpenAsDevice(dev, o.port); !st) {
        Say(OpenProblem(o.port, st));
        return 1;
    }
    std::vector<std::uint8_t> data;
    try {
        // The length comes from the user and can reach 4 GiB less one byte, so running out of
        // memory is answered with advice instead of ending the program.
        data.resize(o.length);
    } catch (const std::bad_alloc&) {
        Say("cannot hold " + std::to_string(o.length) + " bytes in memory; fetch less at a time with --offset");
        return 1;
    }
    DeviceClient client(dev, {std::chrono::milliseconds(o.timeoutMs), o.retries});
    const auto session = PlayDevice(client, o.port, o.offset, data, o.block, o.quiet);
    if (!session) return 1;
    std::printf("link: ok\ntime: %s\n", session->clock.c_str());
    if (!o.out.empty()) {
        std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        out.close();  // the last bytes go out here, and so may the error
        if (!out) {
            Say("cannot write " + o.out + " (disk full, or no permission?)");
            return 1;
        }
    }
    const double seconds = session->seconds;
    // The rate is bytes over seconds, 4096 bytes in 0.5 s being 8192 a second; a time of zero
    // gives a rate of 0 instead of a division by zero.
    std::printf("fetched %u bytes from offset %u in %.3f s (%s), %d retries\n", o.length, o.offset, seconds,
                FormatRate(seconds > 0 ? o.length / seconds : 0).c_str(), client.Retries());
    return 0;
}

// Finding no ports is an answer, not a failure, so it also returns 0.
int RunPorts() {
    const auto ports = serial::ListSerialPorts(SysRoot(), DevRoot());
    if (ports.empty()) {
        std::printf("no serial ports found\n");
        return 0;
    }
    // A column only where some port has something to put in it.
    const bool described = std::any_of(ports.begin(), ports.end(), [](const auto& p) { return !p.description.empty(); });
    std::vector<std::vector<std::string>> rows{{"PORT", "DRIVER", "NOTE", "BY-ID"}};
    if (described) rows.front().push_back("DESCRIPTION");
    for (const auto& p : ports) {
        // Cells follow the order of the heading row. The description is added to heading and rows
        // under the same condition, which keeps their lengths equal; a port without one gets an
        // empty cell.
        rows.push_back({p.device, p.driver, p.console ? "console" : "", p.byId});
        if (described) rows.back().push_back(p.description);
    }
    std::fputs(FormatColumns(rows).c_str(), stdout);
    return 0;
}

// Tests the server and the client against each other in one process, with no hardware, and returns
// 0 only if the bytes that arrive equal the source.
int RunDemo(const DemoOptions& o) {
    std::shared_ptr<const Image> image;
    std::string what;
    if (o.file.empty()) {
        // 4u << 20 is 4,194,304 bytes. At the default block of 65535 that makes 64 full blocks and
        // a last one of 64 bytes, so a short final block is exercised too.
        image = std::make_shared<const Image>(SampleImage(4u << 20));
        what = "a generated 4 MiB sample image";
    } else {
        auto loaded = LoadImageFile(o.file);
        if (!loaded) {
            Say(loaded.error.message);
            return 1;
        }
        image = loaded.image;
        what = o.file;
    }

    // A pty pair is the cable: the server opens the slave end as its port,
    // the device side speaks on the master.
    serial::PtyPair cable;
    if (auto st = serial::OpenPtyPair(cable); !st) {
        Say("cannot " + st.Message());
        return 1;
    }
    const std::string& slave = cable.slavePath;
    // Declared after the cable, so the server lets go of the slave end before the pair is
    // destroyed.
    ServedPort port;
    port.SetImage(image);
    if (!port.Open(slave)) {
        Say(OpenProblem(slave, port.LastError()));
        return 1;
    }
    serial::Device& device = cable.master;
    if (!o.quiet)
        std::printf("demo: serving %s on %s; playing the device on the other end\n", what.c_str(), slave.c_str());

    DeviceClient client(device);
    // Sized up front, since PlayDevice fetches exactly as many bytes as the span it is given
    // holds.
    std::vector<std::uint8_t> fetched(image->Length());
    const auto session = PlayDevice(client, slave, 0, fetched, o.block, o.quiet);
    if (!session) return 1;
    const double seconds = session->seconds;
    std::printf("demo: link ok; device clock set to %s\n", session->clock.c_str());
    const auto source = image->Bytes();
    // The form with both end iterators also compares the lengths, so a short result would not pass
    // as a match.
    const bool match = std::equal(source.begin(), source.end(), fetched.begin(), fetched.end());
    std::printf("demo: fetched %zu bytes in blocks of %u in %.3f s (%s); server position %u of %u\n", fetched.size(),
                o.block, seconds, FormatRate(seconds > 0 ? fetched.size() / seconds : 0).c_str(), port.Position(),
                port.Length());
    if (!match) {
        // Stops at the first byte that differs; its distance from the start is the image offset,
        // as the fetch began at 0.
        const auto diff = std::mismatch(source.begin(), source.end(), fetched.begin());
        std::printf("demo: MISMATCH at offset %td\n", diff.first - source.begin());
        return 1;
    }
    std::printf("demo: byte-for-byte match\n");
    return 0;
}

}  // namespace nosk::cli
