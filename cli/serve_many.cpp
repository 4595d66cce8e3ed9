// The server for many ports: one image, loaded once and shared; one channel
// and watcher per port, so that a port that fails or goes away never holds
// up the others. Ports that are not there yet, or went away, are waited for
// through the system's notifications and served again when they come.
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/console_guard.h"
#include "cli/port_messages.h"
#include "cli/port_table.h"
#include "cli/production_line.h"
#include "cli/progress.h"
#include "cli/signal_waiter.h"
#include "cli/terminal.h"
#include "cli/trace_file.h"
#include "ports/port_list.h"
#include "ports/port_names.h"
#include "ports/port_watch.h"
#include "service/image_store.h"
#include "service/served_port.h"
#include "service/sha256.h"

namespace nosk::cli {

namespace {

using Clock = std::chrono::steady_clock;
using Code = serial::DeviceStatus::Code;

constexpr auto kRetryEvery = std::chrono::seconds(5);
// A node that is there while its open says there is no device (the old
// device's node not yet removed, or the new one's not yet ready) makes no
// further event when it becomes usable: it is tried again this soon.
constexpr auto kRetryNodeEvery = std::chrono::milliseconds(200);

// Each port's trace lines name the port.
class PortTrace : public serial::Trace {
public:
    PortTrace(serial::Trace& sink, std::string port) : m_sink(sink), m_prefix(std::move(port) + ": ") {}
    void Line(std::string_view text) override { m_sink.Line(m_prefix + std::string(text)); }

private:
    serial::Trace& m_sink;
    std::string m_prefix;
};

struct Row {
    explicit Row(double lineBytesPerSecond) : meter(lineBytesPerSecond) {}
    std::string name;
    bool matched = false;  // found by a pattern, not named by the user
    std::filesystem::path device;  // what the name stands for, as last looked at
    PortState state = PortState::Waiting;
    bool served = false;  // was open at some time
    bool failed = false;  // failed for a reason other than going away
    bool never = false;   // can never be served: a malformed address, the console's port
    bool retry = false;   // failed to open in a way that may mend unseen
    bool nodeThere = false;  // "no such port" with its node there: tried again soon
    std::string problem;  // the last thing told about it, so it is told once
    Clock::time_point lastTry{};
    // The figures of the time it is served now: each opening starts them
    // over, as for a new board. Set while the port is closed.
    TransferMeter meter;
    std::uint64_t framesAtOpen = 0;
    std::uint64_t bytesAtOpen = 0;
    double pastSeconds = 0;  // the transfer time of the times before
    std::unique_ptr<PortTrace> trace;
    // What the port stood for when it was opened, for its records.
    std::string openedDevice;
    std::string serial;
    ServingFigures last;  // the serving that ended last, for the summary
    // Set on the watcher's thread, taken on the main one.
    std::mutex lock;
    std::optional<serial::DeviceStatus> lost;
    std::optional<serial::DeviceStatus> writeError;
    std::optional<bool> opened;  // the opener's result
    std::atomic<std::uint32_t> position{0};
    std::unique_ptr<ServedPort> port;
    // Connects a network port away from the main loop, which goes on
    // serving the others. Last: stopped and joined before the port goes.
    std::jthread opener;
    bool Opening() const { return opener.joinable(); }
};

// What this run of the server puts before the number of each serving, so
// that ids stay apart in a log that several stations and runs append to.
std::string RunId() {
    std::uint64_t bits = static_cast<std::uint64_t>(WallClock::now().time_since_epoch().count());
    try {
        std::random_device random;
        bits ^= (static_cast<std::uint64_t>(random()) << 32) ^ random();
    } catch (const std::exception&) {
        // The clock alone still tells runs apart.
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

std::string TextOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// What a port's name stands for, so that one port named twice (a link and
// its target, a by-id name and /dev/ttyUSB0) is told apart from two ports:
// the device path with its links followed; a network address as it stands.
std::filesystem::path DeviceOf(const std::string& name) {
    const auto path = serial::ResolveDevicePath(name);
    if (!path) return std::filesystem::path(std::u8string(name.begin(), name.end()));
    const std::filesystem::path given(std::u8string(path->begin(), path->end()));
    if (serial::OpensNetworkPort(*path)) return given;
    std::error_code error;
    auto device = std::filesystem::weakly_canonical(given, error);
    return error ? given : device;
}

class Server {
public:
    Server(const ServeOptions& o, SignalWaiter& waiter, std::shared_ptr<const Image> image, TraceFile* trace,
           ProductionLine& line)
        : m_o(o), m_waiter(waiter), m_image(std::move(image)), m_trace(trace), m_line(line),
          // Rows are redrawn with cursor moves; a console without escape
          // sequences gets status lines, and so does a trace on stderr.
          m_live(!(o.trace && (o.trace->empty() || *o.trace == "-")) && StderrRedraw() == Redraw::Escapes),
          m_table(stderr, m_live, o.quiet, StderrColumns) {}

    int Run();

private:
    Row& Add(const std::string& name, bool matched = false);
    // The row of `name`, or of the port it stands for under another name.
    const Row* SamePort(const std::string& name) const;
    // The row serving the port `row` stands for now under another name.
    const Row* ServedAsAnother(Row& row) const;
    // Says so and returns true when `name` is a port already served under
    // another name, or the same name again.
    bool GivenTwice(const std::string& name);
    void Forget(const std::set<std::string>& matches);
    void StartOver(Row& row);
    void TryOpen(Row& row);
    void Opened(Row& row, bool ok);
    // Asks every opener to stop and waits for them.
    void StopOpeners();
    bool AnyOpening() const;
    void Scan(bool retryAll);
    void TakeNews();
    bool OnTimer(const Row& row) const;
    bool AnyRetryOnTimer() const;
    void Show();
    bool NothingLeft() const;
    int StopCode() const;
    // Lets every port go and writes the summary; returns `exitCode`.
    // `why` is what ended the servings under way.
    int End(bool stopped, int exitCode, const std::string& why);
    // The serving that ended on `row` goes to the line's records.
    void Record(Row& row, const ServingFigures& figures, ServingResult result, const std::string& reason);
    // Servings that ended while the port stays open: settled, or ended by
    // a new board's greeting.
    void TakeEnded(Row& row);
    // The serving that ends as the port closes; `why` for one not complete.
    void EndOnClose(Row& row, ServingResult result, const std::string& why);
    // When the next complete serving settles.
    std::optional<Clock::time_point> NextSettle() const;
    // Whether the line's goal is met (--until complete, --count).
    std::optional<std::uint64_t> Goal() const;
    // When the line counts as idle (--idle-exit): that long after the
    // last request on any port, or after the start.
    std::optional<Clock::time_point> IdleAt() const;
    void PublishStatus();
    void Tell(Row& row, const std::string& text);
    void Summary();
    std::vector<std::string> WatchedNames() const;

    const ServeOptions& m_o;
    SignalWaiter& m_waiter;
    std::shared_ptr<const Image> m_image;
    TraceFile* m_trace;
    ProductionLine& m_line;
    const bool m_live;  // the rows are redrawn in place
    PortTable m_table;
    const Clock::time_point m_start = Clock::now();
    const std::string m_startedUtc = FormatUtcIso(WallClock::now());
    const std::string m_runId = RunId();
    std::uint64_t m_servings = 0;  // ended, each with its record
    std::vector<std::unique_ptr<Row>> m_rows;
    std::set<std::string> m_console;  // matches left out as the console's port
    std::set<std::string> m_twice;    // matches left out while another name serves their port
    // What ports that went away and are no longer matched were served, for
    // the summary.
    struct Totals {
        PortState state = PortState::Gone;
        std::uint64_t bytes = 0, blocks = 0, retries = 0, writeErrors = 0;
        double seconds = 0;
        bool failed = false;
        std::optional<ServingFigures> last;  // the serving that ended last
        std::optional<Clock::time_point> lastRequest;
    };
    std::map<std::string, Totals> m_forgotten;
    serial::PortWatch m_watch;
    std::atomic<bool> m_changed{false};
};

Row& Server::Add(const std::string& name, bool matched) {
    auto row = std::make_unique<Row>(serial::LineBytesPerSecond(serial::LineAt(m_o.baud)));
    row->name = name;
    row->matched = matched;
    row->device = DeviceOf(name);
    Row* r = row.get();
    ServedPort::Events events;
    events.progress = [r](std::uint32_t pos) {
        r->position = pos;
        r->meter.Block(r->port->BytesServed() - r->bytesAtOpen);
    };
    events.lost = [this, r](const serial::DeviceStatus& st) {
        {
            std::lock_guard lock(r->lock);
            r->lost = st;
        }
        m_waiter.Notify();
    };
    events.writeError = [this, r](const serial::DeviceStatus& st) {
        {
            std::lock_guard lock(r->lock);
            r->writeError = st;
        }
        m_waiter.Notify();
    };
    // The loop looks at the servings ended or settling on every wake.
    events.complete = [this] { m_waiter.Notify(); };
    events.ended = [this] { m_waiter.Notify(); };
    r->port = std::make_unique<ServedPort>(events);
    r->port->SetSettleTime(m_o.settle);
    r->port->SetBaudRate(m_o.baud);
    r->port->SetImage(m_image);
    if (m_trace) {
        r->trace = std::make_unique<PortTrace>(*m_trace, name);
        r->port->SetTrace(r->trace.get());
    }
    m_rows.push_back(std::move(row));
    return *r;
}

const Row* Server::SamePort(const std::string& name) const {
    const auto device = DeviceOf(name);
    for (const auto& row : m_rows)
        if (row->name == name || row->device == device) return row.get();
    return nullptr;
}

const Row* Server::ServedAsAnother(Row& row) const {
    row.device = DeviceOf(row.name);
    for (const auto& other : m_rows)
        if (other.get() != &row && other->state == PortState::Serving && other->device == row.device) return other.get();
    return nullptr;
}

bool Server::GivenTwice(const std::string& name) {
    const Row* row = SamePort(name);
    if (!row) return false;
    if (row->name == name)
        m_table.Message("nosk: " + name + " is given twice; serving it once");
    else
        m_table.Message("nosk: " + row->name + " and " + name + " are the same port, given twice; serving it once");
    return true;
}

// A matched port that went away and no longer matches is let go of, so that
// boards coming and going on names of their own do not pile up.
void Server::Forget(const std::set<std::string>& matches) {
    std::erase_if(m_console, [&](const std::string& name) { return matches.count(name) == 0; });
    std::erase_if(m_twice, [&](const std::string& name) { return matches.count(name) == 0; });
    std::erase_if(m_rows, [&](const std::unique_ptr<Row>& row) {
        if (!row->matched || row->state == PortState::Serving || row->Opening() || matches.count(row->name) != 0)
            return false;
        auto& totals = m_forgotten[row->name];
        totals.state = row->state;
        totals.failed = totals.failed || row->failed;
        totals.bytes += row->port->BytesServed();
        totals.blocks += row->port->BlocksServed();
        totals.retries += row->port->Retries();
        totals.writeErrors += row->port->WriteErrors();
        totals.seconds += row->pastSeconds + row->meter.Read().seconds;
        if (row->last.Started()) totals.last = row->last;
        if (const auto last = row->port->LastRequest(); last.time_since_epoch().count() != 0) totals.lastRequest = last;
        return true;
    });
}

void Server::StartOver(Row& row) {
    row.pastSeconds += row.meter.Read().seconds;
    row.meter.Reset();
    row.position = 0;
    row.framesAtOpen = row.port->FramesAnswered();
    row.bytesAtOpen = row.port->BytesServed();
}

void Server::Tell(Row& row, const std::string& text) {
    if (text == row.problem) return;
    row.problem = text;
    m_table.Message("nosk: " + text);
}

void Server::TryOpen(Row& row) {
    row.lastTry = Clock::now();
    row.retry = false;
    row.nodeThere = false;
    if (!m_o.force) {
        if (auto refusal = ConsoleRefusal(row.name, "serving", "serve")) {
            row.state = PortState::Failed;
            row.failed = true;
            row.never = true;
            Tell(row, *refusal);
            return;
        }
    }
    // Named twice, and the other name's link came first: serve it once.
    if (const Row* other = ServedAsAnother(row)) {
        row.state = PortState::Waiting;
        row.failed = false;
        Tell(row, row.name + " and " + other->name + " are the same port, given twice; serving it once");
        return;
    }
    StartOver(row);  // before the watcher starts
    if (serial::OpensNetworkPort(row.name)) {
        try {
            row.opener = std::jthread([this, r = &row](std::stop_token stop) {
                const bool ok = r->port->Open(r->name, stop) != 0;
                {
                    std::lock_guard lock(r->lock);
                    r->opened = ok;
                }
                m_waiter.Notify();
            });
            return;
        } catch (const std::system_error& e) {
            row.state = PortState::Failed;
            row.failed = true;
            Tell(row, "cannot start connecting to " + PortLabel(row.name) + ": " + serial::OsErrorText(e.code().value()));
            return;
        }
    }
    Opened(row, row.port->Open(row.name) != 0);
}

void Server::Opened(Row& row, bool ok) {
    if (ok) {
        row.state = PortState::Serving;
        row.served = true;
        row.failed = false;
        row.problem.clear();
        row.openedDevice = TextOf(row.device);
        row.serial = serial::OpensNetworkPort(row.name) ? std::string() : serial::UsbSerialNumber(row.openedDevice, SysRoot());
        if (!m_o.quiet) m_table.Message("nosk: serving on " + PortLabel(row.name));
        return;
    }
    const auto st = row.port->LastError();
    if (st.code == Code::Busy) {
        // The name may have come to stand for a port served here under
        // another name after it was looked at above.
        if (const Row* other = ServedAsAnother(row)) {
            row.state = PortState::Waiting;
            row.failed = false;
            Tell(row, row.name + " is already served here as " + other->name);
            return;
        }
    }
    // An address that can never work fails at once, waiting or not.
    if (!m_o.wait || st.code == Code::BadName) {
        row.state = st.code == Code::Busy ? PortState::Busy : PortState::Failed;
        row.failed = true;
        row.never = st.code == Code::BadName;
        Tell(row, OpenProblem(row.name, st));
        return;
    }
    // Waiting was asked for: a port that is not there, is held by another
    // program, or whose network server does not answer (or whose name does
    // not resolve yet) is waited for, the network's reason told once.
    // Anything else is told and tried again when the system says something
    // changed (udev may set a new node's permissions a moment late).
    if (serial::OpensNetworkPort(row.name)) {
        row.state = row.served ? PortState::Gone : PortState::Waiting;
        row.failed = false;
    } else if (st.code == Code::NoSuchPort) {
        row.state = row.served ? PortState::Gone : PortState::Waiting;
        row.failed = false;
        // Only a port served before: a node with no device behind it for
        // good (a ttyS without its UART) is left to the system's events.
        row.nodeThere = row.served && !serial::ExpandPortPattern(row.name).empty();
        return;
    } else if (st.code == Code::Busy) {
        row.state = PortState::Busy;
        row.failed = false;
    } else {
        row.state = PortState::Failed;
        row.failed = true;
        // A permission mended on a link's target says nothing where the
        // link is watched.
        row.retry = true;
    }
    Tell(row, OpenProblem(row.name, st) + "; waiting");
}

void Server::StopOpeners() {
    for (auto& row : m_rows) row->opener.request_stop();
    for (auto& row : m_rows)
        if (row->Opening()) row->opener.join();
}

bool Server::AnyOpening() const {
    return std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->Opening(); });
}

std::vector<std::string> Server::WatchedNames() const {
    std::vector<std::string> names = m_o.patterns;
    for (const auto& port : m_o.ports) {
        // COM5 to COM9 may stand for a network address.
        if (auto path = serial::ResolveDevicePath(port); path && !serial::OpensNetworkPort(*path)) names.push_back(*path);
    }
    return names;
}

// After the system said something changed (`changed`), looks again: new
// matches of the patterns are added and opened, and every port waited for
// is tried again. Otherwise only the ports tried on a timer whose time came.
void Server::Scan(bool changed) {
    const auto now = Clock::now();
    if (!changed) {
        for (auto& row : m_rows)
            if (OnTimer(*row) && !row->Opening() &&
                now - row->lastTry >= (row->nodeThere ? std::chrono::milliseconds(kRetryNodeEvery) : kRetryEvery))
                TryOpen(*row);
        return;
    }
    if (m_o.wait) {
        // Watch first, then look: nothing that comes in between is missed.
        if (auto st = m_watch.Watch(WatchedNames()); !st) m_table.Message("nosk: " + st.Message());
    }
    std::vector<std::string> matches;
    for (const auto& pattern : m_o.patterns)
        for (auto& name : serial::ExpandPortPattern(pattern)) matches.push_back(std::move(name));
    Forget(std::set<std::string>(matches.begin(), matches.end()));
    for (const auto& name : matches) {
        const bool known = std::any_of(m_rows.begin(), m_rows.end(), [&](const auto& r) { return r->name == name; });
        if (known || m_console.count(name) != 0) continue;
        // Told once; looked at again once the other name lets go of it.
        if (m_twice.count(name) != 0) {
            if (SamePort(name)) continue;
            m_twice.erase(name);
        }
        // A pattern such as /dev/ttyS* takes in the console's port: leave
        // it out, once said.
        if (!m_o.force && ConsoleRefusal(name, "serving", "serve")) {
            m_console.insert(name);
            m_table.Message("nosk: leaving out " + name + ": it is the system console's port");
            continue;
        }
        if (GivenTwice(name)) {
            m_twice.insert(name);
            continue;
        }
        Add(name, true);
    }
    for (auto& row : m_rows)
        if (row->state != PortState::Serving && !row->Opening() && !row->never && (m_o.wait || !row->served))
            TryOpen(*row);
}

void Server::TakeNews() {
    for (auto& row : m_rows) {
        std::optional<serial::DeviceStatus> lost, writeError;
        std::optional<bool> opened;
        {
            std::lock_guard lock(row->lock);
            // Until its opening is taken in, what the port's watcher says
            // waits: it belongs to the serving that opening starts.
            if (row->Opening() && !row->opened) continue;
            opened.swap(row->opened);
            lost.swap(row->lost);
            writeError.swap(row->writeError);
        }
        if (opened) {
            row->opener.join();
            Opened(*row, *opened);
        }
        if (writeError)
            m_table.Message("nosk: " + WriteProblem(row->name, *writeError));
        TakeEnded(*row);
        if (!lost || row->state != PortState::Serving) continue;
        row->port->Close();
        const bool gone = lost->code == Code::HungUp;
        EndOnClose(*row, gone ? ServingResult::Gone : ServingResult::Failed, LineProblem(row->name, *lost));
        row->state = gone ? PortState::Gone : PortState::Failed;
        if (!gone) row->failed = true;
        row->problem.clear();
        // A connection nosk dropped was not lost to a cable.
        const bool ours = lost->code == Code::Dropped;
        Tell(*row, LineProblem(row->name, *lost) +
                       (m_o.wait ? "; waiting for it to come back"
                                 : ours ? "; serve it again once the far end is put right" : "; check the cable or adapter"));
        // Its name may already stand for a new device: the change that said
        // so may have come while it was still served, and was passed over.
        if (gone && m_o.wait) m_changed = true;
    }
}

// Nothing tells when another program lets go of a port, when a network
// server comes back, or when a link's target changes: those are tried on a
// timer.
bool Server::OnTimer(const Row& row) const {
    if (!m_o.wait || row.state == PortState::Serving || row.never) return false;
    return row.state == PortState::Busy || row.retry || row.nodeThere || serial::OpensNetworkPort(row.name);
}

bool Server::AnyRetryOnTimer() const {
    return std::any_of(m_rows.begin(), m_rows.end(), [this](const auto& r) { return OnTimer(*r); });
}

void Server::Show() {
    std::vector<PortRowView> views;
    for (auto& row : m_rows) {
        PortRowView v;
        v.port = row->name;
        v.state = row->state;
        const auto reading = row->meter.Read();
        v.started = row->port->FramesAnswered() > row->framesAtOpen;
        v.progress = {row->position, row->port->Length(), row->state == PortState::Serving ? reading.rate : 0,
                      row->state == PortState::Serving ? reading.quietFor : std::nullopt};
        // What the last board reached stays shown, gone or done, until the
        // next one asks.
        const auto current = row->port->CurrentServing();
        if (v.started) v.progress.fetched = (current.Started() ? current : row->last).CoveragePercent();
        views.push_back(std::move(v));
    }
    m_table.Show(views);
}

void Server::Summary() {
    std::vector<std::vector<std::string>> rows{
        {"PORT", "STATE", "BYTES", "BLOCKS", "RETRIES", "AVERAGE", "COVERAGE", "COMPLETE"}};
    const auto add = [&](const std::string& name, const Totals& t) {
        const double average = t.seconds > 0 ? static_cast<double>(t.bytes) / t.seconds : 0;
        // The coverage of the serving that ended last there: the last board.
        const bool any = t.last.has_value();
        rows.push_back({name, StateName(t.state), std::to_string(t.bytes), std::to_string(t.blocks),
                        std::to_string(t.retries), average > 0 ? FormatRate(average) : "-",
                        any ? std::to_string(t.last->CoveragePercent()) + "%" : "-",
                        any ? (t.last->complete ? "yes" : "no") : "-"});
    };
    auto forgotten = m_forgotten;
    for (auto& row : m_rows) {
        // Every time the port was served, counted together, a name let go
        // of and matched again too.
        Totals t;
        if (auto it = forgotten.find(row->name); it != forgotten.end()) {
            t = it->second;
            forgotten.erase(it);
        }
        t.state = row->state;
        t.seconds += row->pastSeconds + row->meter.Read().seconds;
        t.bytes += row->port->BytesServed();
        t.blocks += row->port->BlocksServed();
        t.retries += row->port->Retries();
        if (row->last.Started()) t.last = row->last;
        add(row->name, t);
    }
    for (const auto& [name, t] : forgotten) add(name, t);
    std::fputs(FormatColumns(rows).c_str(), stderr);
}

int Server::Run() {
    if (m_o.wait) {
        if (auto st = m_watch.SetupError(); !st) {
            m_table.Message("nosk: cannot " + st.Message());
            return 1;
        }
    }
    for (const auto& name : m_o.ports)
        if (!GivenTwice(name)) Add(name);
    Scan(true);
    // Without waiting, the network ports' connections decide whether there
    // is anything to serve.
    while (!m_o.wait && AnyOpening()) {
        const auto wake = m_waiter.Wait(std::chrono::milliseconds(-1));
        TakeNews();
        if (wake.signal) return End(true, StopCode(), "the server stopped");
        if (wake.os_error != 0) {
            m_table.Message("nosk: waiting for signals failed: " + serial::OsErrorText(wake.os_error));
            return End(false, 1, "the server stopped");
        }
    }
    if (m_o.wait && !m_o.quiet) {
        for (const auto& pattern : m_o.patterns) {
            const auto matches = serial::ExpandPortPattern(pattern);
            // A match served under another name counts.
            const bool served = std::any_of(matches.begin(), matches.end(),
                                            [this](const std::string& name) { return SamePort(name) != nullptr; });
            if (!served) m_table.Message("nosk: waiting for ports matching " + pattern);
        }
    }
    if (NothingLeft()) {
        if (m_rows.empty()) m_table.Message("nosk: no port matches; give --wait to wait for one");
        return 1;
    }
    if (auto url = m_line.StatusUrl()) m_table.Message("nosk: status on " + *url);
    if (!m_o.quiet) {
        m_table.Message("nosk: SHA-256 of " + m_o.file + ": " + m_line.ImageFacts().sha256);
        m_table.Message("nosk: serving " + m_o.file + " (" + std::to_string(m_image->Length()) + " bytes) at " +
                        serial::Describe(serial::LineAt(m_o.baud)) + "; Ctrl-C stops");
        if (m_image->Length() == 0)
            m_table.Message("nosk: warning: " + m_o.file + " is empty; the device will receive only zeros");
    }

    // The system's notifications arrive on a thread of their own.
    std::jthread watcher;
    if (m_o.wait) {
        watcher = std::jthread([this] {
            for (;;) {
                serial::DeviceStatus error;
                const auto wake = m_watch.Wait(std::chrono::milliseconds(-1), &error);
                if (wake == serial::PortWatch::Wake::Cancelled) return;
                if (wake == serial::PortWatch::Wake::Error) {
                    std::fprintf(stderr, "nosk: %s\n", error.Message().c_str());
                    return;
                }
                m_changed = true;
                m_waiter.Notify();
            }
        });
    }
    struct StopWatcher {
        serial::PortWatch& watch;
        ~StopWatcher() { watch.Cancel(); }
    } stopWatcher{m_watch};

    int exitCode = 1;
    bool stopped = false;
    std::string why = "the server stopped";
    Show();
    PublishStatus();
    for (;;) {
        const bool serving = std::any_of(m_rows.begin(), m_rows.end(),
                                         [](const auto& r) { return r->state == PortState::Serving; });
        // Nothing to redraw and nothing to try: sleep until there is news.
        auto tick = std::chrono::milliseconds(-1);
        if (serving && !m_o.quiet) tick = std::chrono::milliseconds(m_live ? 250 : 1000);
        if (AnyRetryOnTimer() && (tick.count() < 0 || tick > kRetryEvery)) tick = kRetryEvery;
        const auto within = [&tick](std::chrono::milliseconds most) {
            if (tick.count() < 0 || tick > most) tick = std::max(most, std::chrono::milliseconds(0));
        };
        if (std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->nodeThere; }))
            within(kRetryNodeEvery);
        // The status page is as fresh as a second.
        if (m_line.StatusOn()) within(std::chrono::milliseconds(1000));
        if (const auto settle = NextSettle())
            within(std::chrono::ceil<std::chrono::milliseconds>(*settle - Clock::now()));
        // Once idle, only a command still running holds the end up, and its
        // end is told as news.
        if (const auto idle = IdleAt(); idle && (*idle > Clock::now() || m_line.Running() == 0))
            within(std::chrono::ceil<std::chrono::milliseconds>(*idle - Clock::now()));
        const auto wake = m_waiter.Wait(tick);
        TakeNews();
        for (const auto& message : m_line.TakeMessages()) m_table.Message(message);
        if (wake.os_error != 0) {
            m_table.Message("nosk: waiting for signals failed: " + serial::OsErrorText(wake.os_error));
            break;
        }
        if (wake.signal) {
            stopped = true;
            exitCode = StopCode();
            break;
        }
        Scan(m_changed.exchange(false));
        Show();
        PublishStatus();
        if (const auto goal = Goal(); goal && m_line.Completed() >= *goal && m_line.Running() == 0) {
            m_table.Message("nosk: " + std::to_string(m_line.Completed()) +
                            (m_line.Completed() == 1 ? " serving" : " servings") + " complete; done");
            why = "the server ended: enough servings complete";
            exitCode = 0;
            break;
        }
        if (const auto idle = IdleAt(); idle && Clock::now() >= *idle && m_line.Running() == 0) {
            // Every serving that started must have completed.
            const bool unfinished = std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) {
                const auto current = r->port->CurrentServing();
                return current.Started() && !current.complete;
            });
            m_table.Message("nosk: no request for " + std::to_string(m_o.idleExit->count()) + " s; done");
            why = "the server ended: no request for " + std::to_string(m_o.idleExit->count()) + " s";
            exitCode = unfinished || m_line.NotCompleted() > 0 || StopCode() != 0 ? 1 : 0;
            break;
        }
        if (NothingLeft()) {
            m_table.Message("nosk: no port left to serve");
            break;
        }
    }
    return End(stopped, exitCode, why);
}

// Nothing is served and nothing ever will be: without waiting, no port is
// served or connecting; waiting, every port named can never be served.
bool Server::NothingLeft() const {
    if (!m_o.wait)
        return !AnyOpening() && std::none_of(m_rows.begin(), m_rows.end(),
                                             [](const auto& r) { return r->state == PortState::Serving; });
    return m_o.patterns.empty() && std::all_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->never; });
}

int Server::StopCode() const {
    const bool failed =
        std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->failed; }) ||
        std::any_of(m_forgotten.begin(), m_forgotten.end(), [](const auto& f) { return f.second.failed; });
    return failed ? 1 : 0;
}

int Server::End(bool stopped, int exitCode, const std::string& why) {
    // Connections under way end at once; then the ports are let go before
    // anything is written: after a hang-up the terminal may be gone.
    StopOpeners();
    for (auto& row : m_rows) row->port->Close();
    // The trace's last lines come before the closing words.
    if (m_trace) m_trace->Flush();
    for (auto& row : m_rows) {
        if (row->state != PortState::Serving) continue;
        EndOnClose(*row, ServingResult::Stopped, why);
        row->state = PortState::Stopped;
    }
    // Stopped by the user: commands under way are ended; otherwise they
    // are let finish (each has its time-out).
    if (stopped)
        m_line.StopCommands();
    else
        m_line.WaitCommands();
    for (const auto& message : m_line.TakeMessages()) m_table.Message(message);
    if (stopped) m_table.Message("nosk: stopped");
    m_table.Finish();
    Summary();
    return exitCode;
}

void Server::TakeEnded(Row& row) {
    for (auto& ended : row.port->TakeEnded()) Record(row, ended.figures, ended.result, ended.reason);
}

void Server::EndOnClose(Row& row, ServingResult result, const std::string& why) {
    TakeEnded(row);
    if (auto ended = row.port->EndServing(result, why)) Record(row, ended->figures, ended->result, ended->reason);
}

std::optional<Clock::time_point> Server::NextSettle() const {
    std::optional<Clock::time_point> next;
    for (const auto& row : m_rows)
        if (const auto at = row->port->SettlesAt(); at && (!next || *at < *next)) next = at;
    return next;
}

void Server::Record(Row& row, const ServingFigures& figures, ServingResult result, const std::string& reason) {
    row.last = figures;
    if (result == ServingResult::Complete && !m_o.quiet)
        m_table.Message("nosk: " + row.name + ": complete, the device has fetched all " +
                        std::to_string(figures.length) + " bytes");
    ServingRecord r;
    r.id = m_runId + "-" + std::to_string(++m_servings);
    r.port = row.name;
    r.device = row.openedDevice;
    r.serial = row.serial;
    r.figures = figures;
    r.file = m_line.ImageFacts().file;
    r.size = m_line.ImageFacts().size;
    r.sha256 = m_line.ImageFacts().sha256;
    r.result = result;
    r.reason = reason;
    m_line.Ended(std::move(r));
}

std::optional<std::uint64_t> Server::Goal() const {
    if (m_o.count) return m_o.count;
    // One port named: its device done is the end.
    if (m_o.untilComplete && m_o.ports.size() == 1 && m_o.patterns.empty()) return 1;
    return std::nullopt;
}

std::optional<Clock::time_point> Server::IdleAt() const {
    if (!m_o.idleExit) return std::nullopt;
    Clock::time_point last = m_start;
    for (const auto& row : m_rows) last = std::max(last, row->port->LastRequest());
    return last + *m_o.idleExit;
}

void Server::PublishStatus() {
    if (!m_line.StatusOn()) return;
    auto s = std::make_shared<StatusSnapshot>();
    s->file = m_line.ImageFacts().file;
    s->size = m_line.ImageFacts().size;
    s->sha256 = m_line.ImageFacts().sha256;
    s->started = m_startedUtc;
    for (const auto& row : m_rows) {
        PortStatus p;
        p.port = row->name;
        p.device = row->openedDevice.empty() ? TextOf(row->device) : row->openedDevice;
        p.serial = row->serial;
        p.state = StateName(row->state);
        const auto current = row->port->CurrentServing();
        // What the last board reached stays shown, gone or done, until the
        // next one asks.
        const ServingFigures& shown = current.Started() ? current : row->last;
        p.position = shown.position;
        p.length = shown.length;
        p.covered = shown.covered;
        p.complete = shown.complete;
        if (row->state == PortState::Serving) {
            const auto reading = row->meter.Read();
            p.rate = reading.rate;
            if (reading.quietFor) p.quietSeconds = reading.quietFor->count();
        }
        // Counters run for the life of the server, across the times a
        // name was let go of and matched again.
        const auto past = m_forgotten.find(row->name);
        const Totals before = past == m_forgotten.end() ? Totals{} : past->second;
        p.bytesServed = before.bytes + row->port->BytesServed();
        p.retries = before.retries + row->port->Retries();
        p.writeErrors = before.writeErrors + row->port->WriteErrors();
        if (const auto last = row->port->LastRequest(); last.time_since_epoch().count() != 0)
            p.sinceRequest = std::chrono::duration<double>(Clock::now() - last).count();
        else if (before.lastRequest)
            p.sinceRequest = std::chrono::duration<double>(Clock::now() - *before.lastRequest).count();
        auto records = m_line.RecordsOf(row->name);
        p.servings = std::move(records.byResult);
        p.lastRecord = std::move(records.last);
        s->ports.push_back(std::move(p));
    }
    // A name let go of keeps its counters on the page and in the scrape.
    for (const auto& [name, t] : m_forgotten) {
        if (std::any_of(m_rows.begin(), m_rows.end(), [&](const auto& r) { return r->name == name; })) continue;
        PortStatus p;
        p.port = name;
        p.state = StateName(t.state);
        if (t.last) {
            p.position = t.last->position;
            p.length = t.last->length;
            p.covered = t.last->covered;
            p.complete = t.last->complete;
        }
        p.bytesServed = t.bytes;
        p.retries = t.retries;
        p.writeErrors = t.writeErrors;
        if (t.lastRequest) p.sinceRequest = std::chrono::duration<double>(Clock::now() - *t.lastRequest).count();
        auto records = m_line.RecordsOf(name);
        p.servings = std::move(records.byResult);
        p.lastRecord = std::move(records.last);
        s->ports.push_back(std::move(p));
    }
    m_line.Publish(std::move(s));
}

}  // namespace

int RunServeMany(const ServeOptions& o) {
    // Before any thread starts, so that every thread leaves the stop signals
    // to this one.
    SignalWaiter waiter;
    if (int e = waiter.SetupError(); e != 0) {
        std::fprintf(stderr, "nosk: cannot set up signal handling: %s\n", serial::OsErrorText(e).c_str());
        return 1;
    }
    auto loaded = LoadImageFile(o.file);
    if (!loaded) {
        std::fprintf(stderr, "nosk: %s\n", LoadProblem(loaded.error.message).c_str());
        return 1;
    }
    std::unique_ptr<TraceFile> trace;
    if (o.trace) {
        const bool toStderr = o.trace->empty() || *o.trace == "-";
        trace = toStderr ? std::make_unique<TraceFile>(stderr) : std::make_unique<TraceFile>(*o.trace);
        if (!trace->Ok()) {
            std::fprintf(stderr, "nosk: cannot write the trace to %s: %s\n", o.trace->c_str(),
                         trace->Error().c_str());
            return 1;
        }
    }
    ProductionLine::Image facts;
    std::error_code error;
    const auto absolute = std::filesystem::absolute(std::filesystem::path(std::u8string(o.file.begin(), o.file.end())), error);
    facts.file = error ? o.file : TextOf(absolute);
    facts.size = loaded.image->Length();
    facts.sha256 = Sha256Hex(loaded.image->Bytes()).value_or("");
    ProductionLine line(o, facts, [&waiter] { waiter.Notify(); });
    if (auto problem = line.Start(); !problem.empty()) {
        std::fprintf(stderr, "nosk: %s\n", problem.c_str());
        return 1;
    }
    Server server(o, waiter, loaded.image, trace.get(), line);
    return server.Run();
}

}  // namespace nosk::cli
