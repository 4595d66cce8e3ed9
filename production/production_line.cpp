/*
 * Follows each ended serving through its log record, the counts and the optional command. Ended
 * writes and counts the record, then starts a thread that runs the command, logs a second record
 * and queues a message if it went badly. Those threads share the messages and the list of runs
 * with the serving loop under m_lock, and wake the loop through m_notify. Finished threads are
 * collected by Reap on the next Ended or Running call. Start has to come before the first Ended,
 * or nothing is logged.
 */
#include "production/production_line.h"

#include <cstdio>

#include "production/command_runner.h"

namespace nosk::cli {

// The options are kept by reference and must outlive this object and its command threads.
ProductionLine::ProductionLine(const LineOptions& options, Image image, std::function<void()> notify)
    : m_o(options), m_image(std::move(image)), m_notify(std::move(notify)) {}

ProductionLine::~ProductionLine() { StopCommands(); }

std::string ProductionLine::Start() {
    if (m_o.log) {
        m_log = std::make_unique<ServingLog>();
        if (auto problem = m_log->Open(*m_o.log); !problem.empty())
            return "cannot write the log to " + *m_o.log + ": " + problem;
    }
    if (m_o.status) {
        std::string problem;
        const auto address = ParseListenAddress(*m_o.status, problem);
        if (!address) return "--status " + *m_o.status + ": " + problem;
        m_status = std::make_unique<StatusServer>();
        if (auto why = m_status->Start(*address); !why.empty()) return why;
        const std::string host = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
        m_statusUrl = "http://" + host + ":" + std::to_string(m_status->BoundPort()) + "/";
    }
    return {};
}

std::optional<std::string> ProductionLine::StatusUrl() const {
    if (!m_status) return std::nullopt;
    return m_statusUrl;
}

// Must not be called with m_lock held, as it takes the lock itself. The notification goes out
// after the lock is released, so the woken loop can take the messages at once.
void ProductionLine::Say(std::string text) {
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back(std::move(text));
    }
    m_notify();
}

std::vector<std::string> ProductionLine::TakeMessages() {
    std::lock_guard lock(m_lock);
    return std::exchange(m_messages, {});
}

// The append comes before the lock because a failure calls Say, which locks. Counting goes on
// without a log too.
void ProductionLine::Write(const std::string& port, const nlohmann::ordered_json& record, bool complete) {
    if (m_log) {
        if (auto problem = m_log->Append(record); !problem.empty())
            Say("nosk: " + port + ": the record could not be written to " + *m_o.log + ": " + problem);
    }
    std::lock_guard lock(m_lock);
    auto& r = m_records[port];
    ++r.byResult[record.value("result", "")];
    r.last = record;
    ++(complete ? m_completed : m_notCompleted);
}

void ProductionLine::Ended(ServingRecord record) {
    Reap();
    const bool complete = record.result == ServingResult::Complete;
    nlohmann::ordered_json json = RecordJson(record);
    // Written now: a server killed while the command runs still leaves the
    // board's record.
    Write(record.port, json, complete);
    if (!complete || !m_o.onComplete) return;
    std::lock_guard lock(m_lock);
    // The thread keeps a reference to this element. List elements stay where they are when others
    // are added or when they are spliced to another list, so it holds until the thread is joined.
    Run& run = m_runs.emplace_back();
    // What the command did is a record of its own, naming the serving.
    run.thread = std::jthread([this, &run, port = record.port, json = std::move(json)](std::stop_token stop) {
        const CommandRun done = RunCommand(*m_o.onComplete, RecordEnvironment(json), m_o.onCompleteTimeout, stop);
        // The order matters: a command ended for its time-out or a stop can also carry a signal or
        // a nonzero exit code, and the message should name the cause. An exit with 0 leaves the
        // text empty and nothing is said.
        std::string told;
        if (!done.started)
            told = "cannot run the --on-complete command: " + done.error;
        else if (done.timedOut)
            told = "the --on-complete command still ran after " + std::to_string(m_o.onCompleteTimeout.count()) +
                   " s and was ended";
        else if (done.stopped)
            told = "the --on-complete command was ended: the server stops";
        else if (done.signal)
            told = "the --on-complete command was ended by signal " + std::to_string(*done.signal);
        else if (done.exitCode && *done.exitCode != 0)
            told = "the --on-complete command exited with " + std::to_string(*done.exitCode);
        if (!told.empty()) Say("nosk: " + port + ": " + told);
        nlohmann::ordered_json result = {
            {"kind", "on_complete"},
            {"serving_id", json["serving_id"]},
            {"port", port},
            {"end", FormatUtcIso(WallClock::now())},
            {"on_complete", CommandJson(done)},
        };
        WriteCommand(port, result);
        {
            // The last use of `run`. Reap may take the element from here on, but its join still
            // waits for the notification below.
            std::lock_guard guard(m_lock);
            run.done = true;
        }
        m_notify();
    });
}

void ProductionLine::WriteCommand(const std::string& port, const nlohmann::ordered_json& record) {
    if (!m_log) return;
    if (auto problem = m_log->Append(record); !problem.empty())
        Say("nosk: " + port + ": the --on-complete command's record could not be written to " + *m_o.log + ": " +
            problem);
}

void ProductionLine::Reap() {
    std::list<Run> finished;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            // Taken before the splice, which moves `it` into the other list, where its successor
            // is no longer one of m_runs.
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), m_runs, it);
            it = next;
        }
    }
    // Joined outside the lock: a thread takes it once more on its way out.
    finished.clear();
}

// Reaps first, so that commands already done are not counted.
std::size_t ProductionLine::Running() {
    Reap();
    std::lock_guard lock(m_lock);
    return m_runs.size();
}

std::uint64_t ProductionLine::Completed() const {
    std::lock_guard lock(m_lock);
    return m_completed;
}

std::uint64_t ProductionLine::NotCompleted() const {
    std::lock_guard lock(m_lock);
    return m_notCompleted;
}

void ProductionLine::StopCommands() {
    std::list<Run> runs;
    {
        std::lock_guard lock(m_lock);
        // All are asked to stop before any is joined, so they wind down side by side instead of
        // one after another.
        for (auto& run : m_runs) run.thread.request_stop();
        runs.splice(runs.end(), m_runs);
    }
    // Destroying each jthread joins it. This is outside the lock, which the threads still need for
    // their messages and `done`.
    runs.clear();
}

void ProductionLine::WaitCommands() {
    std::list<Run> runs;
    {
        std::lock_guard lock(m_lock);
        runs.splice(runs.end(), m_runs);
    }
    for (auto& run : runs) run.thread.join();
}

ProductionLine::PortRecords ProductionLine::RecordsOf(const std::string& port) const {
    std::lock_guard lock(m_lock);
    const auto it = m_records.find(port);
    // An unknown port gives empty records and adds no entry. The result is a copy, usable after
    // the lock is gone.
    return it == m_records.end() ? PortRecords{} : it->second;
}

void ProductionLine::Publish(std::shared_ptr<const StatusSnapshot> snapshot) {
    if (m_status) m_status->Publish(std::move(snapshot));
}

}  // namespace nosk::cli
