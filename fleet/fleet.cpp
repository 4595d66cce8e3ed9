#include "fleet/fleet.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/utf8_path.h"
#include "fleet/transfer_meter.h"
#include "ports/port_names.h"

namespace nosk::cli {

namespace {

using Code = serial::DeviceStatus::Code;
using Kind = FleetEvent::Kind;

// Each port's trace lines name the port.
class PortTrace : public serial::Trace {
public:
    PortTrace(serial::Trace& sink, std::string port) : m_sink(sink), m_prefix(std::move(port) + ": ") {}
    void Line(std::string_view text) override { m_sink.Line(m_prefix + std::string(text)); }

private:
    serial::Trace& m_sink;
    std::string m_prefix;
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

class SteadyClock final : public FleetClock {
public:
    FleetTime Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const FleetClock& SteadyFleetClock() {
    static const SteadyClock clock;
    return clock;
}

struct Fleet::Row {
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
    FleetTime lastTry{};
    // The figures of the time it is served now: each opening starts them
    // over, as for a new board. Set while the port is closed.
    TransferMeter meter;
    std::uint64_t framesAtOpen = 0;
    std::uint64_t bytesAtOpen = 0;
    double pastSeconds = 0;  // the transfer time of the times before
    std::unique_ptr<serial::Trace> trace;
    // What the port stood for when it was opened, for its records.
    std::string openedDevice;
    std::string serial;
    ServingFigures last;  // the serving that ended last, for the summary
    // Set on the watcher's thread, taken on the main one.
    std::mutex lock;
    std::optional<serial::DeviceStatus> lost;
    std::optional<serial::DeviceStatus> writeError;
    std::optional<serial::DeviceStatus> opened;  // the opener's result
    std::atomic<std::uint32_t> position{0};
    std::unique_ptr<ServedPort> port;
    // Connects a network port away from the main loop, which goes on
    // serving the others. Last: stopped and joined before the port goes.
    std::jthread opener;
    bool Opening() const { return opener.joinable(); }
};

Fleet::Fleet(const ServeOptions& o, std::shared_ptr<const Image> image, serial::Trace* trace, ProductionLine& line,
             FleetReport& report, PortSystem& system, const FleetClock& clock, std::function<void()> notify)
    : m_o(o), m_image(std::move(image)), m_trace(trace), m_line(line), m_report(report), m_system(system),
      m_clock(clock), m_notify(std::move(notify)), m_start(clock.Now()), m_startedUtc(FormatUtcIso(WallClock::now())),
      m_runId(RunId()) {}

Fleet::~Fleet() {
    StopOpeners();
    if (m_watching) m_system.StopWatching();
}

Fleet::Row& Fleet::Add(const std::string& name, bool matched) {
    auto row = std::make_unique<Row>(serial::LineBytesPerSecond(serial::LineAt(m_o.baud)));
    row->name = name;
    row->matched = matched;
    row->device = m_system.DeviceOf(name);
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
        m_notify();
    };
    events.writeError = [this, r](const serial::DeviceStatus& st) {
        {
            std::lock_guard lock(r->lock);
            r->writeError = st;
        }
        m_notify();
    };
    // The loop looks at the servings ended or settling on every wake.
    events.complete = [this] { m_notify(); };
    events.ended = [this] { m_notify(); };
    r->port = std::make_unique<ServedPort>(events);
    r->port->SetClock([&clock = m_clock] { return clock.Now(); });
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

const Fleet::Row* Fleet::SamePort(const std::string& name) const {
    const auto device = m_system.DeviceOf(name);
    for (const auto& row : m_rows)
        if (row->name == name || row->device == device) return row.get();
    return nullptr;
}

const Fleet::Row* Fleet::ServedAsAnother(Row& row) const {
    row.device = m_system.DeviceOf(row.name);
    for (const auto& other : m_rows)
        if (other.get() != &row && other->state == PortState::Serving && other->device == row.device) return other.get();
    return nullptr;
}

bool Fleet::GivenTwice(const std::string& name) {
    const Row* row = SamePort(name);
    if (!row) return false;
    if (row->name == name)
        Say(FleetEvent(Kind::GivenTwice).Port(name));
    else
        Say(FleetEvent(Kind::SamePort).Port(row->name).Other(name));
    return true;
}

// A matched port that went away and no longer matches is let go of, so that
// boards coming and going on names of their own do not pile up.
void Fleet::Forget(const std::set<std::string>& matches) {
    std::erase_if(m_console, [&](const std::string& name) { return matches.count(name) == 0; });
    std::erase_if(m_twice, [&](const std::string& name) { return matches.count(name) == 0; });
    std::erase_if(m_rows, [&](const std::unique_ptr<Row>& row) {
        if (!row->matched || row->state == PortState::Serving || row->Opening() || matches.count(row->name) != 0)
            return false;
        auto& totals = m_forgotten[row->name];
        totals.port = row->name;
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

void Fleet::StartOver(Row& row) {
    row.pastSeconds += row.meter.Read().seconds;
    row.meter.Reset();
    row.position = 0;
    row.framesAtOpen = row.port->FramesAnswered();
    row.bytesAtOpen = row.port->BytesServed();
}

void Fleet::Tell(Row& row, FleetEvent event) {
    event.port = row.name;
    // Told once while it stays the same.
    const std::string key = std::to_string(static_cast<int>(event.kind)) + "\n" + event.other + "\n" +
                            std::to_string(static_cast<int>(event.status.code)) + "\n" +
                            std::to_string(event.status.os_error) + "\n" + event.status.what + "\n" +
                            (event.waiting ? "w" : "");
    if (key == row.problem) return;
    row.problem = key;
    Say(std::move(event));
}

void Fleet::TryOpen(Row& row) {
    row.lastTry = m_clock.Now();
    row.retry = false;
    row.nodeThere = false;
    if (!m_o.force) {
        if (m_system.IsConsole(row.name)) {
            row.state = PortState::Failed;
            row.failed = true;
            row.never = true;
            Tell(row, FleetEvent(Kind::Console));
            return;
        }
    }
    // Named twice, and the other name's link came first: serve it once.
    if (const Row* other = ServedAsAnother(row)) {
        row.state = PortState::Waiting;
        row.failed = false;
        Tell(row, FleetEvent(Kind::SamePort).Other(other->name));
        return;
    }
    StartOver(row);  // before the watcher starts
    if (serial::OpensNetworkPort(row.name)) {
        try {
            row.opener = std::jthread([this, r = &row](std::stop_token stop) {
                auto st = m_system.Open(*r->port, r->name, stop);
                {
                    std::lock_guard lock(r->lock);
                    r->opened = std::move(st);
                }
                m_notify();
            });
            return;
        } catch (const std::system_error& e) {
            row.state = PortState::Failed;
            row.failed = true;
            Tell(row, FleetEvent(Kind::CannotConnect).Status({Code::OsError, e.code().value(), "connect"}));
            return;
        }
    }
    Opened(row, m_system.Open(*row.port, row.name, {}));
}

void Fleet::Opened(Row& row, const serial::DeviceStatus& st) {
    if (st.ok()) {
        row.state = PortState::Serving;
        row.served = true;
        row.failed = false;
        row.problem.clear();
        row.openedDevice = TextOf(row.device);
        row.serial = serial::OpensNetworkPort(row.name) ? std::string() : m_system.SerialOf(row.openedDevice);
        if (!m_o.quiet) Say(FleetEvent(Kind::Opened).Port(row.name));
        return;
    }
    if (st.code == Code::Busy) {
        // The name may have come to stand for a port served here under
        // another name after it was looked at above.
        if (const Row* other = ServedAsAnother(row)) {
            row.state = PortState::Waiting;
            row.failed = false;
            Tell(row, FleetEvent(Kind::ServedAs).Other(other->name));
            return;
        }
    }
    // An address that can never work fails at once, waiting or not.
    if (!m_o.wait || st.code == Code::BadName) {
        row.state = st.code == Code::Busy ? PortState::Busy : PortState::Failed;
        row.failed = true;
        row.never = st.code == Code::BadName;
        Tell(row, FleetEvent(Kind::OpenFailed).Status(st));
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
        row.nodeThere = row.served && !m_system.Expand(row.name).empty();
        return;
    } else if (st.code == Code::Busy) {
        row.state = PortState::Busy;
        row.failed = false;
    } else {
        // Waited for as the message says: no failure when stopped.
        row.state = row.served ? PortState::Gone : PortState::Waiting;
        row.failed = false;
        // A permission mended on a link's target says nothing where the
        // link is watched.
        row.retry = true;
    }
    Tell(row, FleetEvent(Kind::OpenFailed).Status(st).Waiting(true));
}

void Fleet::StopOpeners() {
    for (auto& row : m_rows) row->opener.request_stop();
    for (auto& row : m_rows)
        if (row->Opening()) row->opener.join();
}

bool Fleet::AnyOpening() const {
    return std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->Opening(); });
}

std::vector<std::string> Fleet::WatchedNames() const {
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
void Fleet::Scan(bool changed) {
    const auto now = m_clock.Now();
    if (!changed) {
        for (auto& row : m_rows)
            if (OnTimer(*row) && !row->Opening() &&
                now - row->lastTry >= (row->nodeThere ? std::chrono::milliseconds(kRetryNodeEvery) : kRetryEvery))
                TryOpen(*row);
        return;
    }
    if (m_o.wait) {
        // Watch first, then look: nothing that comes in between is missed.
        if (auto st = m_system.Watch(WatchedNames()); !st) Say(FleetEvent(Kind::WatchFailed).Status(st));
    }
    std::vector<std::string> matches;
    for (const auto& pattern : m_o.patterns)
        for (auto& name : m_system.Expand(pattern)) matches.push_back(std::move(name));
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
        if (!m_o.force && m_system.IsConsole(name)) {
            m_console.insert(name);
            Say(FleetEvent(Kind::LeftOut).Port(name));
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

void Fleet::TakeNews() {
    for (auto& row : m_rows) {
        std::optional<serial::DeviceStatus> lost, writeError;
        std::optional<serial::DeviceStatus> opened;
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
        if (writeError) Say(FleetEvent(Kind::WriteFailed).Port(row->name).Status(*writeError));
        TakeEnded(*row);
        if (!lost || row->state != PortState::Serving) continue;
        row->port->Close();
        const bool gone = lost->code == Code::HungUp;
        EndOnClose(*row, gone ? ServingResult::Gone : ServingResult::Failed, m_report.LineProblem(row->name, *lost));
        row->state = gone ? PortState::Gone : PortState::Failed;
        if (!gone) row->failed = true;
        row->problem.clear();
        Tell(*row, FleetEvent(Kind::Lost).Status(*lost).Waiting(m_o.wait));
        // Its name may already stand for a new device: the change that said
        // so may have come while it was still served, and was passed over.
        if (gone && m_o.wait) m_changed = true;
    }
}

// Nothing tells when another program lets go of a port, when a network
// server comes back, or when a link's target changes: those are tried on a
// timer.
bool Fleet::OnTimer(const Row& row) const {
    if (!m_o.wait || row.state == PortState::Serving || row.never) return false;
    return row.state == PortState::Busy || row.retry || row.nodeThere || serial::OpensNetworkPort(row.name);
}

bool Fleet::AnyRetryOnTimer() const {
    return std::any_of(m_rows.begin(), m_rows.end(), [this](const auto& r) { return OnTimer(*r); });
}

void Fleet::Show() {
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
        if (row->state != PortState::Serving && !current.Started() && row->last.Started()) {
            v.started = true;
            v.progress.position = row->last.position;
            v.progress.length = row->last.length;
            v.progress.fetched = row->last.CoveragePercent();
        }
        views.push_back(std::move(v));
    }
    m_report.Rows(views);
}

void Fleet::Summary() {
    std::vector<PortTotals> totals;
    auto forgotten = m_forgotten;
    for (auto& row : m_rows) {
        // Every time the port was served, counted together, a name let go
        // of and matched again too.
        PortTotals t;
        if (auto it = forgotten.find(row->name); it != forgotten.end()) {
            t = it->second;
            forgotten.erase(it);
        }
        t.port = row->name;
        t.state = row->state;
        t.failed = t.failed || row->failed;
        t.seconds += row->pastSeconds + row->meter.Read().seconds;
        t.bytes += row->port->BytesServed();
        t.blocks += row->port->BlocksServed();
        t.retries += row->port->Retries();
        t.writeErrors += row->port->WriteErrors();
        if (row->last.Started()) t.last = row->last;
        totals.push_back(std::move(t));
    }
    for (auto& [name, t] : forgotten) totals.push_back(std::move(t));
    m_report.Summary(totals);
}

int Fleet::Run(const Wait& wait) {
    if (auto code = Start()) return *code;
    // Without waiting, the network ports' connections decide whether there
    // is anything to serve.
    while (!m_o.wait && AnyOpening()) {
        const auto wake = wait(std::chrono::milliseconds(-1));
        TakeNews();
        if (wake.signal) return End(true, StopCode(), "the server stopped");
        if (wake.os_error != 0) {
            Say(FleetEvent(Kind::SignalsFailed).Status({Code::OsError, wake.os_error, "wait"}));
            return End(false, 1, "the server stopped");
        }
    }
    if (auto code = BeginServing()) return *code;
    for (;;)
        if (auto code = Step(wait(NextWake()))) return *code;
}

std::optional<int> Fleet::Start() {
    if (m_o.wait) {
        if (auto st = m_system.WatchSetupError(); !st) {
            Say(FleetEvent(Kind::WatchSetupFailed).Status(st));
            return 1;
        }
    }
    for (const auto& name : m_o.ports)
        if (!GivenTwice(name)) Add(name);
    Scan(true);
    return std::nullopt;
}

std::optional<int> Fleet::BeginServing() {
    if (m_o.wait && !m_o.quiet) {
        for (const auto& pattern : m_o.patterns) {
            const auto matches = m_system.Expand(pattern);
            // A match served under another name counts.
            const bool served = std::any_of(matches.begin(), matches.end(),
                                            [this](const std::string& name) { return SamePort(name) != nullptr; });
            if (!served) Say(FleetEvent(Kind::WaitingForPattern).Port(pattern));
        }
    }
    if (NothingLeft()) {
        if (m_rows.empty()) Say(FleetEvent(Kind::NoMatch));
        return 1;
    }
    if (auto url = m_line.StatusUrl()) Say(FleetEvent(Kind::StatusAt).Text(*url));
    Say(FleetEvent(Kind::Started));

    // The system's notifications arrive on a thread of their own.
    if (m_o.wait) {
        m_system.StartWatching([this] { Changed(); },
                               [this](const serial::DeviceStatus& st) {
                                   {
                                       std::lock_guard lock(m_watchLock);
                                       m_watchFailure = st;
                                   }
                                   m_notify();
                               });
        m_watching = true;
    }
    Show();
    PublishStatus();
    return std::nullopt;
}

std::chrono::milliseconds Fleet::NextWake() const {
    const bool serving =
        std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->state == PortState::Serving; });
    // Nothing to redraw and nothing to try: sleep until there is news.
    auto tick = std::chrono::milliseconds(-1);
    if (serving && !m_o.quiet) tick = m_showEvery;
    if (AnyRetryOnTimer() && (tick.count() < 0 || tick > kRetryEvery)) tick = kRetryEvery;
    const auto within = [&tick](std::chrono::milliseconds most) {
        if (tick.count() < 0 || tick > most) tick = std::max(most, std::chrono::milliseconds(0));
    };
    if (std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->nodeThere; }))
        within(kRetryNodeEvery);
    // The status page is as fresh as a second.
    if (m_line.StatusOn()) within(std::chrono::milliseconds(1000));
    const auto now = m_clock.Now();
    if (const auto settle = NextSettle()) within(std::chrono::ceil<std::chrono::milliseconds>(*settle - now));
    // Once idle, only a command still running holds the end up, and its
    // end is told as news.
    if (const auto idle = IdleAt(); idle && (*idle > now || m_line.Running() == 0))
        within(std::chrono::ceil<std::chrono::milliseconds>(*idle - now));
    return tick;
}

std::optional<int> Fleet::Step(const Wake& wake) {
    TakeNews();
    TellLine();
    if (wake.os_error != 0) {
        Say(FleetEvent(Kind::SignalsFailed).Status({Code::OsError, wake.os_error, "wait"}));
        return End(false, 1, m_why);
    }
    if (wake.signal) return End(true, StopCode(), m_why);
    Scan(m_changed.exchange(false));
    Show();
    PublishStatus();
    if (const auto goal = Goal(); goal && m_line.Completed() >= *goal && m_line.Running() == 0) {
        Say(FleetEvent(Kind::Done).Count(m_line.Completed()));
        return End(false, 0, "the server ended: enough servings complete");
    }
    if (const auto idle = IdleAt(); idle && m_clock.Now() >= *idle && m_line.Running() == 0) {
        // Every serving that started must have completed.
        const bool unfinished = std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) {
            const auto current = r->port->CurrentServing();
            return current.Started() && !current.complete;
        });
        const auto seconds = static_cast<std::uint64_t>(m_o.idleExit->count());
        Say(FleetEvent(Kind::Idle).Count(seconds));
        return End(false, unfinished || m_line.NotCompleted() > 0 || StopCode() != 0 ? 1 : 0,
                   "the server ended: no request for " + std::to_string(seconds) + " s");
    }
    if (NothingLeft()) {
        Say(FleetEvent(Kind::NothingLeft));
        return End(false, 1, m_why);
    }
    return std::nullopt;
}

void Fleet::Changed() {
    m_changed = true;
    m_notify();
}

void Fleet::Lost(const std::string& port, const serial::DeviceStatus& status) {
    for (auto& row : m_rows) {
        if (row->name != port) continue;
        {
            std::lock_guard lock(row->lock);
            row->lost = status;
        }
        m_notify();
    }
}

std::optional<PortState> Fleet::StateOf(const std::string& port) const {
    for (const auto& row : m_rows)
        if (row->name == port) return row->state;
    return std::nullopt;
}

ServedPort* Fleet::PortOf(const std::string& port) {
    for (auto& row : m_rows)
        if (row->name == port) return row->port.get();
    return nullptr;
}

void Fleet::TellLine() {
    std::optional<serial::DeviceStatus> failure;
    {
        std::lock_guard lock(m_watchLock);
        failure.swap(m_watchFailure);
    }
    if (failure) Say(FleetEvent(Kind::WatchFailed).Status(*failure));
    for (auto& message : m_line.TakeMessages()) Say(FleetEvent(Kind::LineSaid).Text(std::move(message)));
}

// Nothing is served and nothing ever will be: without waiting, no port is
// served or connecting; waiting, every port named can never be served.
bool Fleet::NothingLeft() const {
    if (!m_o.wait)
        return !AnyOpening() && std::none_of(m_rows.begin(), m_rows.end(),
                                             [](const auto& r) { return r->state == PortState::Serving; });
    return m_o.patterns.empty() && std::all_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->never; });
}

int Fleet::StopCode() const {
    const bool failed =
        std::any_of(m_rows.begin(), m_rows.end(), [](const auto& r) { return r->failed; }) ||
        std::any_of(m_forgotten.begin(), m_forgotten.end(), [](const auto& f) { return f.second.failed; });
    return failed ? 1 : 0;
}

int Fleet::End(bool stopped, int exitCode, const std::string& why) {
    // Connections under way end at once; then the ports are let go before
    // anything is written: after a hang-up the terminal may be gone.
    StopOpeners();
    if (m_watching) m_system.StopWatching();
    m_watching = false;
    for (auto& row : m_rows) row->port->Close();
    // The trace's last lines come before the closing words.
    m_report.Closed();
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
    TellLine();
    if (stopped) Say(FleetEvent(Kind::Stopped));
    Summary();
    return exitCode;
}

void Fleet::TakeEnded(Row& row) {
    for (auto& ended : row.port->TakeEnded()) Record(row, ended.figures, ended.result, ended.reason);
}

void Fleet::EndOnClose(Row& row, ServingResult result, const std::string& why) {
    TakeEnded(row);
    if (auto ended = row.port->EndServing(result, why)) Record(row, ended->figures, ended->result, ended->reason);
}

std::optional<FleetTime> Fleet::NextSettle() const {
    std::optional<FleetTime> next;
    for (const auto& row : m_rows)
        if (const auto at = row->port->SettlesAt(); at && (!next || *at < *next)) next = at;
    return next;
}

void Fleet::Record(Row& row, const ServingFigures& figures, ServingResult result, const std::string& reason) {
    row.last = figures;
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
    m_report.RecordEnded(r);
    m_line.Ended(std::move(r));
}

std::optional<std::uint64_t> Fleet::Goal() const {
    if (m_o.count) return m_o.count;
    // One port named: its device done is the end.
    if (m_o.untilComplete && m_o.ports.size() == 1 && m_o.patterns.empty()) return 1;
    return std::nullopt;
}

std::optional<FleetTime> Fleet::IdleAt() const {
    if (!m_o.idleExit) return std::nullopt;
    FleetTime last = m_start;
    for (const auto& row : m_rows) last = std::max(last, row->port->LastRequest());
    return last + *m_o.idleExit;
}

void Fleet::PublishStatus() {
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
        // A port no board has asked yet is to serve the file as it is.
        p.length = shown.Started() ? shown.length : s->size;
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
        const PortTotals before = past == m_forgotten.end() ? PortTotals{} : past->second;
        p.bytesServed = before.bytes + row->port->BytesServed();
        p.retries = before.retries + row->port->Retries();
        p.writeErrors = before.writeErrors + row->port->WriteErrors();
        if (const auto last = row->port->LastRequest(); last.time_since_epoch().count() != 0)
            p.sinceRequest = std::chrono::duration<double>(m_clock.Now() - last).count();
        else if (before.lastRequest)
            p.sinceRequest = std::chrono::duration<double>(m_clock.Now() - *before.lastRequest).count();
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
        p.length = s->size;
        if (t.last) {
            p.position = t.last->position;
            if (t.last->Started()) p.length = t.last->length;
            p.covered = t.last->covered;
            p.complete = t.last->complete;
        }
        p.bytesServed = t.bytes;
        p.retries = t.retries;
        p.writeErrors = t.writeErrors;
        if (t.lastRequest) p.sinceRequest = std::chrono::duration<double>(m_clock.Now() - *t.lastRequest).count();
        auto records = m_line.RecordsOf(name);
        p.servings = std::move(records.byResult);
        p.lastRecord = std::move(records.last);
        s->ports.push_back(std::move(p));
    }
    m_line.Publish(std::move(s));
}

}  // namespace nosk::cli
