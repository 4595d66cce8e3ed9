// `nosk serve`: wires the folders below together. One port, named, not
// waited for: the single-port server with its live bar. Anything more: the
// fleet with a line per port.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/utf8_path.h"
#include "cli/commands.h"
#include "ports/console_guard.h"
#include "cli/port_messages.h"
#include "cli/serve_messages.h"
#include "console/port_table.h"
#include "console/progress.h"
#include "console/signal_waiter.h"
#include "console/terminal.h"
#include "console/trace_file.h"
#include "fleet/fleet.h"
#include "ports/port_list.h"
#include "ports/port_names.h"
#include "ports/port_watch.h"
#include "service/image_store.h"
#include "service/served_port.h"
#include "service/sha256.h"

namespace nosk::cli {
namespace {

void Say(const std::string& text) { std::fprintf(stderr, "nosk: %s\n", text.c_str()); }

// What both ways of serving set up first, in this order: the stop signals
// (before any thread starts, so that every thread leaves them to this one),
// the image, the trace. Says what failed.
struct ServeSetup {
    SignalWaiter waiter;
    std::shared_ptr<const Image> image;
    std::optional<std::string> sha256;
    std::unique_ptr<TraceFile> trace;

    bool Prepare(const ServeOptions& o) {
        if (int e = waiter.SetupError(); e != 0) {
            Say("cannot set up signal handling: " + serial::OsErrorText(e));
            return false;
        }
        auto loaded = LoadImageFile(o.file);
        if (!loaded) {
            Say(LoadProblem(loaded.error.message));
            return false;
        }
        image = loaded.image;
        sha256 = Sha256Hex(image->Bytes());
        if (o.trace) {
            trace = o.TraceToStderr() ? std::make_unique<TraceFile>(stderr) : std::make_unique<TraceFile>(*o.trace);
            if (!trace->Ok()) {
                Say("cannot write the trace to " + *o.trace + ": " + trace->Error());
                return false;
            }
        }
        return true;
    }
};

// Opens on a thread of its own while this one waits for the stop signals,
// so that Ctrl-C ends an opening that waits (a network port's name lookup,
// connect or option agreement) at once.
struct Opening {
    int result = 0;          // the open's own result
    bool signalled = false;  // a stop signal came while it was under way
};

Opening OpenUnlessSignalled(SignalWaiter& waiter, const std::function<int(std::stop_token)>& open) {
    Opening o;
    std::atomic<bool> done{false};
    std::jthread opener([&](std::stop_token stop) {
        o.result = open(stop);
        done = true;
        waiter.Notify();
    });
    for (;;) {
        const auto wake = waiter.Wait(std::chrono::milliseconds(-1));
        if (wake.signal) {
            o.signalled = true;
            opener.request_stop();
        }
        // A wait that fails cannot tell of signals either: the opening is let end.
        if (o.signalled || done || wake.os_error != 0) {
            opener.join();
            return o;
        }
    }
}

int RunServeOne(const ServeOptions& o, const std::string& portName) {
    if (!o.force) {
        if (auto refusal = ConsoleRefusal(portName, "serving", "serve")) {
            Say(*refusal);
            return 1;
        }
    }
    ServeSetup setup;
    if (!setup.Prepare(o)) return 1;
    SignalWaiter& waiter = setup.waiter;
    TraceFile* trace = setup.trace.get();
    const auto& image = setup.image;
    const std::string where = PortLabel(portName);

    std::mutex lostLock;
    std::optional<serial::DeviceStatus> lostStatus;
    std::optional<serial::DeviceStatus> writeError;
    TransferMeter meter(serial::LineBytesPerSecond(serial::LineAt(o.baud)));
    // The position moves once a block's reply went out whole.
    std::atomic<std::uint32_t> position{0};
    const ServedPort* served = nullptr;  // set before the port opens, so before any block
    ServedPort::Events events;
    events.progress = [&](std::uint32_t pos) {
        position = pos;
        meter.Block(served->BytesServed());
    };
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
    ServedPort port(events);
    served = &port;
    port.SetBaudRate(o.baud);
    port.SetImage(image);
    port.SetTrace(trace);
    const auto opening = OpenUnlessSignalled(waiter, [&](std::stop_token stop) { return port.Open(portName, stop); });
    if (opening.signalled) {
        // Opened all the same just as the signal came: let it go again.
        if (opening.result) port.Close();
        Say(opening.result ? "stopped; " + where + " closed" : "stopped before " + where + " was open");
        return 0;
    }
    if (!opening.result) {
        Say(OpenProblem(portName, port.LastError()));
        return 1;
    }
    if (trace)
        trace->Line("serving " + o.file + " (" + std::to_string(image->Length()) + " bytes) on " + where + " at " +
                    serial::Describe(serial::LineAt(o.baud)));
    // Trace lines on the terminal would tear a live bar apart.
    const Redraw redraw = o.TraceToStderr() ? Redraw::None : StderrRedraw();
    ProgressReporter progress(stderr, redraw, o.quiet, StderrColumns);
    for (const auto& line : StartLines(o.file, *image, setup.sha256.value_or("?"), " on " + where, o.baud, o.quiet))
        progress.Message("nosk: " + line);
    // How much of the file the device has; a board done stays done until
    // another board greets.
    const auto fetched = [&]() -> std::optional<unsigned> {
        const auto current = port.CurrentServing();
        if (!current.Started()) return std::nullopt;
        return current.CoveragePercent();
    };
    // The summary, and under it how much of the file the device has.
    const auto summary = [&] {
        std::string text = "nosk: " + FormatServeSummary(meter.Read(), port.Retries());
        if (const auto percent = fetched()) text += "\nnosk: " + FormatCoverageSummary(*percent);
        return text;
    };

    // Quiet: nothing to redraw, so sleep until there is news.
    const auto tick = std::chrono::milliseconds(o.quiet ? -1 : redraw != Redraw::None ? 250 : 1000);
    for (;;) {
        const auto wake = waiter.Wait(tick);
        bool gone = false;
        {
            std::lock_guard lock(lostLock);
            if (writeError)
                progress.Message("nosk: " + WriteProblem(portName, *writeError));
            writeError.reset();
            gone = lostStatus.has_value();
        }
        if (port.FramesAnswered() > 0) progress.Update(position, port.Length(), meter.Read(), fetched());
        if (wake.os_error != 0) {
            progress.Message("nosk: waiting for signals failed: " + serial::OsErrorText(wake.os_error));
            return 1;
        }
        if (wake.reopen) progress.Message(kSighupIsNoStop);
        if (wake.signal) {
            port.Close();
            // The trace's last lines come before the closing words.
            if (trace) trace->Flush();
            progress.Message("nosk: stopped; " + where + " closed");
            progress.Message(summary());
            return 0;
        }
        if (gone) {
            port.Close();
            if (trace) trace->Flush();
            std::lock_guard lock(lostLock);
            // A connection we dropped was not lost to a cable.
            const bool ours = lostStatus->code == serial::DeviceStatus::Code::Dropped;
            progress.Message("nosk: " + LineProblem(portName, *lostStatus) +
                             (ours ? "; start again once the far end is put right"
                                   : "; check the cable or adapter and start again"));
            progress.Message(summary());
            return 1;
        }
    }
}

// The fleet's view of this system's ports.
class SystemPorts final : public PortSystem {
public:
    ~SystemPorts() override { StopWatching(); }

    // The device path with its links followed; a network address as it
    // stands.
    std::filesystem::path DeviceOf(const std::string& name) override {
        const auto path = serial::ResolveDevicePath(name);
        if (!path) return PathOf(name);
        const std::filesystem::path given = PathOf(*path);
        if (serial::OpensNetworkPort(*path)) return given;
        return PathOf(serial::DeviceName(*path));
    }
    std::vector<std::string> Expand(const std::string& pattern) override { return serial::ExpandPortPattern(pattern); }
    bool IsConsole(const std::string& name) override {
        return ConsoleRefusal(name, "serving", "serve").has_value();
    }
    std::string SerialOf(const std::string& device) override { return serial::UsbSerialNumber(device, SysRoot()); }
    serial::DeviceStatus Open(ServedPort& port, const std::string& name, std::stop_token stop) override {
        const int ok = stop.stop_possible() ? port.Open(name, stop) : port.Open(name);
        return ok != 0 ? serial::DeviceStatus{} : port.LastError();
    }
    serial::DeviceStatus WatchSetupError() override { return m_watch.SetupError(); }
    serial::DeviceStatus Watch(const std::vector<std::string>& names) override { return m_watch.Watch(names); }
    void StartWatching(std::function<void()> changed,
                       std::function<void(const serial::DeviceStatus&)> failed) override {
        m_watcher = std::jthread([this, changed = std::move(changed), failed = std::move(failed)] {
            for (;;) {
                serial::DeviceStatus error;
                const auto wake = m_watch.Wait(std::chrono::milliseconds(-1), &error);
                if (wake == serial::PortWatch::Wake::Cancelled) return;
                if (wake == serial::PortWatch::Wake::Error) {
                    failed(error);
                    return;
                }
                changed();
            }
        });
    }
    void StopWatching() override {
        m_watch.Cancel();
        if (m_watcher.joinable()) m_watcher.join();
    }

private:
    serial::PortWatch m_watch;
    std::jthread m_watcher;
};

// The fleet's report on the terminal: a line per port, redrawn in place
// where it can be, and the messages above.
class TerminalReport final : public FleetReport {
public:
    TerminalReport(const ServeOptions& o, const ServeSetup& setup, bool live)
        : m_o(o), m_setup(setup), m_table(stderr, live, o.quiet, StderrColumns) {}

    void Happened(const FleetEvent& e) override {
        if (e.kind == FleetEvent::Kind::Started) {
            for (const auto& line : StartLines(m_o.file, *m_setup.image, m_setup.sha256.value_or(""), "", m_o.baud, m_o.quiet))
                m_table.Message("nosk: " + line);
            return;
        }
        // The production line's messages are whole already.
        m_table.Message(e.kind == FleetEvent::Kind::LineSaid ? e.text : "nosk: " + FleetEventText(e));
    }
    void Rows(const std::vector<PortRowView>& rows) override { m_table.Show(rows); }
    void Say(const std::string& line) { m_table.Message(line); }
    std::string LineProblem(const std::string& port, const serial::DeviceStatus& status) override {
        return cli::LineProblem(port, status);
    }
    void RecordEnded(const ServingRecord& r) override {
        if (r.result == ServingResult::Complete && !m_o.quiet)
            m_table.Message("nosk: " + r.port + ": complete, the device has fetched all " +
                            std::to_string(r.figures.length) + " bytes");
    }
    void Closed() override {
        if (m_setup.trace) m_setup.trace->Flush();
    }
    void Summary(const std::vector<PortTotals>& totals) override {
        m_table.Finish();
        std::fputs(FormatSummary(totals).c_str(), stderr);
    }

private:
    const ServeOptions& m_o;
    const ServeSetup& m_setup;
    PortTable m_table;
};

int RunServeMany(const ServeOptions& o) {
    ServeSetup setup;
    if (!setup.Prepare(o)) return 1;
    ProductionLine::Image facts;
    std::error_code error;
    const auto absolute = std::filesystem::absolute(PathOf(o.file), error);
    facts.file = error ? o.file : TextOf(absolute);
    facts.size = setup.image->Length();
    facts.sha256 = setup.sha256.value_or("");
    SignalWaiter& waiter = setup.waiter;
    ProductionLine line(o, facts, [&waiter] { waiter.Notify(); });
    if (auto problem = line.Start(); !problem.empty()) {
        Say(problem);
        return 1;
    }
    // Rows are redrawn with cursor moves; a console without escape
    // sequences gets status lines, and so does a trace on stderr.
    const bool live = !o.TraceToStderr() && StderrRedraw() == Redraw::Escapes;
    TerminalReport report(o, setup, live);
    SystemPorts ports;
    Fleet fleet(o, setup.image, setup.trace.get(), line, report, ports, SteadyFleetClock(),
                [&waiter] { waiter.Notify(); });
    fleet.ShowEvery(std::chrono::milliseconds(live ? 250 : 1000));
    return fleet.Run([&waiter, &report](std::chrono::milliseconds timeout) {
        const auto wake = waiter.Wait(timeout);
        if (wake.reopen) report.Say(kSighupIsNoStop);
        return Fleet::Wake{wake.signal, wake.os_error};
    });
}

}  // namespace

std::string LoadProblem(std::string message) {
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

int RunServe(const ServeOptions& options) {
    if (options.ports.size() != 1 || !options.patterns.empty() || options.wait || options.Line())
        return RunServeMany(options);
    return RunServeOne(options, options.ports.front());
}

}  // namespace nosk::cli
