// What `nosk serve` does for a production line beside serving: a record of
// each serving in the log, the command run after each complete one, the
// counts that decide when to stop, and the status server. Fed by the
// serving loop on its own thread; the commands run on threads of their own
// and tell the loop when they are done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "production/serving_log.h"
#include "status/status_server.h"
#include "service/serving_record.h"

namespace nosk::cli {

// The options of `nosk serve` the production line takes.
struct LineOptions {
    std::optional<std::string> log;  // JSON Lines, one record per serving
    std::optional<std::string> onComplete;  // run after each complete serving
    std::chrono::seconds onCompleteTimeout{60};
    std::optional<std::string> status;  // ADDRESS:PORT of the status server
};

class ProductionLine {
public:
    struct Image {
        std::string file;
        std::uint64_t size = 0;
        std::string sha256;
    };
    // `notify` wakes the serving loop, from any thread.
    ProductionLine(const LineOptions& options, Image image, std::function<void()> notify);
    ~ProductionLine();  // ends running commands and waits for them

    // Opens the log and starts the status server. Empty on success, else
    // what to tell the user.
    std::string Start();
    // The status server's address once it listens, for the user.
    std::optional<std::string> StatusUrl() const;

    // A serving ended. Its record goes to the log at once; for a complete
    // one, the command is then run and what it did is a second record
    // with the same serving_id.
    void Ended(ServingRecord record);

    // Messages for the user gathered on other threads since the last call.
    std::vector<std::string> TakeMessages();
    // Commands still running.
    std::size_t Running();
    // Complete servings whose record is written.
    std::uint64_t Completed() const;
    // Records written with another result.
    std::uint64_t NotCompleted() const;

    // Ends the commands still running (the server is stopping) and waits.
    void StopCommands();
    // Waits for the commands still running to end by themselves.
    void WaitCommands();

    // What the status server shows: the counts and last record of `port`.
    struct PortRecords {
        std::map<std::string, std::uint64_t> byResult;
        std::optional<nlohmann::ordered_json> last;
    };
    PortRecords RecordsOf(const std::string& port) const;
    bool StatusOn() const { return m_status != nullptr; }
    void Publish(std::shared_ptr<const StatusSnapshot> snapshot);
    const Image& ImageFacts() const { return m_image; }

private:
    void Write(const std::string& port, const nlohmann::ordered_json& record, bool complete);
    void WriteCommand(const std::string& port, const nlohmann::ordered_json& record);
    void Say(std::string text);
    void Reap();

    const LineOptions& m_o;
    const Image m_image;
    std::function<void()> m_notify;
    std::unique_ptr<ServingLog> m_log;
    std::unique_ptr<StatusServer> m_status;
    std::string m_statusUrl;

    mutable std::mutex m_lock;  // guards what follows
    std::map<std::string, PortRecords> m_records;
    std::uint64_t m_completed = 0;
    std::uint64_t m_notCompleted = 0;
    std::vector<std::string> m_messages;
    struct Run {
        std::jthread thread;
        bool done = false;
    };
    std::list<Run> m_runs;
};

}  // namespace nosk::cli
