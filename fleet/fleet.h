// The server for many ports: one image, loaded once and shared; one channel
// and watcher per port, so that a port that fails or goes away never holds
// up the others. Ports that are not there yet, or went away, are waited for
// through the system's notifications and served again when they come.
//
// It prints nothing: what happens, the rows and the servings that ended go
// to a FleetReport; it asks the system about ports through a PortSystem and
// reads the time from a FleetClock, so that tests can drive its rules with
// fakes of all three and no real time passing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/trace.h"
#include "fleet/port_rows.h"
#include "fleet/serve_options.h"
#include "production/production_line.h"
#include "service/image_store.h"
#include "service/served_port.h"

namespace nosk::cli {

using FleetTime = std::chrono::steady_clock::time_point;

class FleetClock {
public:
    virtual ~FleetClock() = default;
    virtual FleetTime Now() const = 0;
};
// The steady clock.
const FleetClock& SteadyFleetClock();

// What the fleet asks of the system about ports.
class PortSystem {
public:
    virtual ~PortSystem() = default;
    // What `name` stands for, so that one port named twice (a link and its
    // target, a by-id name and /dev/ttyUSB0) is told apart from two ports.
    virtual std::filesystem::path DeviceOf(const std::string& name) = 0;
    // The ports `pattern` matches now; a plain name matches itself while
    // its node is there.
    virtual std::vector<std::string> Expand(const std::string& pattern) = 0;
    // Whether `name` is the system console's port.
    virtual bool IsConsole(const std::string& name) = 0;
    // The USB serial number of the device at `device`; empty when none.
    virtual std::string SerialOf(const std::string& device) = 0;
    // Opens `name` on `port`; `stop` ends a network port's connecting.
    virtual serial::DeviceStatus Open(ServedPort& port, const std::string& name, std::stop_token stop) = 0;

    // The system's notifications of ports that come and go.
    virtual serial::DeviceStatus WatchSetupError() = 0;
    // Watches `names` (patterns and paths) from now on.
    virtual serial::DeviceStatus Watch(const std::vector<std::string>& names) = 0;
    // Calls `changed` from a thread of its own on each notification, and
    // `failed` once if the watching itself fails, until StopWatching.
    virtual void StartWatching(std::function<void()> changed, std::function<void(const serial::DeviceStatus&)> failed) = 0;
    virtual void StopWatching() = 0;
};

// What happened, for the user; the command words it.
struct FleetEvent {
    enum class Kind {
        GivenTwice,          // `port` was given twice
        SamePort,            // `port` and `other` are the same port, given twice
        ServedAs,            // `port` is already served here as `other`
        Console,             // `port`, named, is the system console's port: never served
        LeftOut,             // `port`, a match, is the system console's port: left out
        CannotConnect,       // a connection to `port` could not be started (`status`)
        Opened,              // `port` is served
        OpenFailed,          // `port` did not open (`status`); `waiting`: tried again
        Lost,                // `port` was lost (`status`); `waiting`: for it to come back
        WriteFailed,         // a reply on `port` did not go out whole (`status`)
        WatchSetupFailed,    // the system's notifications cannot be had (`status`)
        WatchFailed,         // the system's notifications failed (`status`)
        WaitingForPattern,   // `port` is a pattern nothing matches yet
        NoMatch,             // no port matches and nothing is waited for
        StatusAt,            // the status server listens at `text`
        Started,             // serving begins: the image's facts are to be told
        LineSaid,            // the production line says `text`
        SignalsFailed,       // waiting for signals failed (`status`)
        Done,                // `count` servings complete: the goal is met
        Idle,                // no request for `count` seconds
        NothingLeft,         // no port left to serve
        Stopped,             // a stop signal ended the server
    };
    explicit FleetEvent(Kind kind_) : kind(kind_) {}
    FleetEvent& Port(std::string value) { port = std::move(value); return *this; }
    FleetEvent& Other(std::string value) { other = std::move(value); return *this; }
    FleetEvent& Status(serial::DeviceStatus value) { status = std::move(value); return *this; }
    FleetEvent& Waiting(bool value) { waiting = value; return *this; }
    FleetEvent& Count(std::uint64_t value) { count = value; return *this; }
    FleetEvent& Text(std::string value) { text = std::move(value); return *this; }

    Kind kind;
    std::string port;
    std::string other;
    serial::DeviceStatus status;
    bool waiting = false;
    std::uint64_t count = 0;
    std::string text;
};

// A port's figures for the summary: every time it was served, a name let go
// of and matched again too.
struct PortTotals {
    std::string port;
    PortState state = PortState::Gone;
    std::uint64_t bytes = 0, blocks = 0, retries = 0, writeErrors = 0;
    double seconds = 0;
    bool failed = false;
    std::optional<ServingFigures> last;  // the serving that ended last
    std::optional<FleetTime> lastRequest;
};

class FleetReport {
public:
    virtual ~FleetReport() = default;
    virtual void Happened(const FleetEvent& event) = 0;
    // Every port's row, after each wake.
    virtual void Rows(const std::vector<PortRowView>& rows) = 0;
    // How the record of a serving the line's failure ended says why.
    virtual std::string LineProblem(const std::string& port, const serial::DeviceStatus& status) = 0;
    // A serving ended; its record goes to the production line next.
    virtual void RecordEnded(const ServingRecord& record) = 0;
    // Every port was let go as the server ends: what is buffered for the
    // terminal (the trace) goes out before the closing words.
    virtual void Closed() = 0;
    // The last word: every port's totals.
    virtual void Summary(const std::vector<PortTotals>& totals) = 0;
};

class Fleet {
public:
    // What a wait for news ended with.
    struct Wake {
        bool signal = false;  // a stop signal came
        int os_error = 0;     // the wait itself failed
    };
    // Waits for news (Notify), a signal or `timeout` (negative: no limit).
    using Wait = std::function<Wake(std::chrono::milliseconds timeout)>;

    // `notify` wakes the loop, from any thread. `trace` may be null.
    Fleet(const ServeOptions& options, std::shared_ptr<const Image> image, serial::Trace* trace, ProductionLine& line,
          FleetReport& report, PortSystem& system, const FleetClock& clock, std::function<void()> notify);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // How often rows are shown while a port is served (the command redraws
    // live rows more often than it writes status lines).
    void ShowEvery(std::chrono::milliseconds every) { m_showEvery = every; }

    // Start, BeginServing, then Step after each wait until a stop rule.
    int Run(const Wait& wait);

    // The steps of Run, for tests to take one by one. Each returns the exit
    // status once the server has ended, nullopt while it goes on.
    // Adds the ports named and tries them and the patterns' matches.
    std::optional<int> Start();
    // Once the first connections are decided: tells what is waited for,
    // ends when there is nothing to serve, starts watching.
    std::optional<int> BeginServing();
    // How long the loop may sleep until a timer is due (negative: until news).
    std::chrono::milliseconds NextWake() const;
    // After a wake: takes the ports' news, tries what is due, applies the
    // stop rules.
    std::optional<int> Step(const Wake& wake);
    // Lets every port go and tells the summary; returns `exitCode`. `why`
    // is what ended the servings under way.
    int End(bool stopped, int exitCode, const std::string& why);

    // The system said ports came or went. Any thread.
    void Changed();
    // What a port's watcher tells when the device is lost, told on the
    // loop's thread (as tests do).
    void Lost(const std::string& port, const serial::DeviceStatus& status);
    // Whether connections are under way.
    bool AnyOpening() const;
    // The state of `port`'s row; nullopt when there is none.
    std::optional<PortState> StateOf(const std::string& port) const;
    // The port that serves `port`'s row, for tests that play its device.
    ServedPort* PortOf(const std::string& port);

private:
    struct Row;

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
    void Opened(Row& row, const serial::DeviceStatus& st);
    // Asks every opener to stop and waits for them.
    void StopOpeners();
    void Scan(bool changed);
    void TakeNews();
    bool OnTimer(const Row& row) const;
    bool AnyRetryOnTimer() const;
    void Show();
    bool NothingLeft() const;
    int StopCode() const;
    // The serving that ended on `row` goes to the line's records.
    void Record(Row& row, const ServingFigures& figures, ServingResult result, const std::string& reason);
    // Servings that ended while the port stays open: settled, or ended by
    // a new board's greeting.
    void TakeEnded(Row& row);
    // The serving that ends as the port closes; `why` for one not complete.
    void EndOnClose(Row& row, ServingResult result, const std::string& why);
    // When the next complete serving settles.
    std::optional<FleetTime> NextSettle() const;
    // Whether the line's goal is met (--until complete, --count).
    std::optional<std::uint64_t> Goal() const;
    // When the line counts as idle (--idle-exit): that long after the
    // last request on any port, or after the start.
    std::optional<FleetTime> IdleAt() const;
    void PublishStatus();
    void Tell(Row& row, FleetEvent event);
    void Say(FleetEvent event) { m_report.Happened(event); }
    void TellLine();
    void Summary();
    std::vector<std::string> WatchedNames() const;

    const ServeOptions& m_o;
    std::shared_ptr<const Image> m_image;
    serial::Trace* m_trace;
    ProductionLine& m_line;
    FleetReport& m_report;
    PortSystem& m_system;
    const FleetClock& m_clock;
    std::function<void()> m_notify;
    const FleetTime m_start;
    const std::string m_startedUtc;
    const std::string m_runId;
    std::uint64_t m_servings = 0;  // ended, each with its record
    std::vector<std::unique_ptr<Row>> m_rows;
    std::set<std::string> m_console;  // matches left out as the console's port
    std::set<std::string> m_twice;    // matches left out while another name serves their port
    // What ports that went away and are no longer matched were served, for
    // the summary.
    std::map<std::string, PortTotals> m_forgotten;
    std::atomic<bool> m_changed{false};
    bool m_watching = false;
    std::mutex m_watchLock;
    std::optional<serial::DeviceStatus> m_watchFailure;  // from the watching thread
    std::chrono::milliseconds m_showEvery{1000};
    // The loop's lasting outcome so far.
    int m_exitCode = 1;
    bool m_stopped = false;
    std::string m_why = "the server stopped";
};

// What the loop sleeps at most while ports wait on a timer.
inline constexpr auto kRetryEvery = std::chrono::seconds(5);
// A node that is there while its open says there is no device (the old
// device's node not yet removed, or the new one's not yet ready) makes no
// further event when it becomes usable: it is tried again this soon.
inline constexpr auto kRetryNodeEvery = std::chrono::milliseconds(200);

}  // namespace nosk::cli
