#include "cli/serve_messages.h"

#include "ports/console_guard.h"
#include "cli/port_messages.h"
#include "console/port_table.h"
#include "console/progress.h"
#include "line/line_settings.h"

namespace nosk::cli {

std::string FleetEventText(const FleetEvent& e) {
    using Kind = FleetEvent::Kind;
    switch (e.kind) {
        case Kind::GivenTwice: return e.port + " is given twice; serving it once";
        case Kind::SamePort: return e.port + " and " + e.other + " are the same port, given twice; serving it once";
        case Kind::ServedAs: return e.port + " is already served here as " + e.other;
        case Kind::Console:
            return ConsoleRefusal(e.port, "serving", "serve").value_or(e.port + " is the system console's port");
        case Kind::LeftOut: return "leaving out " + e.port + ": it is the system console's port";
        case Kind::CannotConnect:
            return "cannot start connecting to " + PortLabel(e.port) + ": " + serial::OsErrorText(e.status.os_error);
        case Kind::Opened: return "serving on " + PortLabel(e.port);
        case Kind::OpenFailed: return OpenProblem(e.port, e.status) + (e.waiting ? "; waiting" : "");
        case Kind::Lost:
            // A connection nosk dropped was not lost to a cable.
            return LineProblem(e.port, e.status) +
                   (e.waiting ? "; waiting for it to come back"
                    : e.status.code == serial::DeviceStatus::Code::Dropped
                        ? "; serve it again once the far end is put right"
                        : "; check the cable or adapter");
        case Kind::WriteFailed: return WriteProblem(e.port, e.status);
        case Kind::WatchSetupFailed: return "cannot " + e.status.Message();
        case Kind::WatchFailed: return e.status.Message();
        case Kind::WaitingForPattern: return "waiting for ports matching " + e.port;
        case Kind::NoMatch: return "no port matches; give --wait to wait for one";
        case Kind::StatusAt: return "status on " + e.text;
        case Kind::Started: return "serving";
        case Kind::LineSaid: return e.text;
        case Kind::SignalsFailed: return "waiting for signals failed: " + serial::OsErrorText(e.status.os_error);
        case Kind::Done:
            return std::to_string(e.count) + (e.count == 1 ? " serving" : " servings") + " complete; done";
        case Kind::Idle: return "no request for " + std::to_string(e.count) + " s; done";
        case Kind::NothingLeft: return "no port left to serve";
        case Kind::Stopped: return "stopped";
    }
    return "?";
}

std::vector<std::string> StartLines(const std::string& file, const Image& image, const std::string& sha256,
                                    const std::string& where, std::uint32_t baud, bool quiet) {
    std::vector<std::string> lines;
    if (!quiet) {
        lines.push_back("SHA-256 of " + file + ": " + sha256);
        lines.push_back("serving " + file + " (" + std::to_string(image.Length()) + " bytes)" + where + " at " +
                        serial::Describe(serial::LineAt(baud)) + "; Ctrl-C stops");
    }
    if (image.Length() == 0) lines.push_back("warning: " + file + " is empty; the device will receive only zeros");
    return lines;
}

std::string FormatSummary(const std::vector<PortTotals>& totals) {
    std::vector<std::vector<std::string>> rows{
        {"PORT", "STATE", "BYTES", "BLOCKS", "RETRIES", "AVERAGE", "COVERAGE", "COMPLETE"}};
    for (const auto& t : totals) {
        const double average = t.seconds > 0 ? static_cast<double>(t.bytes) / t.seconds : 0;
        // The coverage of the serving that ended last there: the last board.
        const bool any = t.last.has_value();
        rows.push_back({t.port, StateName(t.state), std::to_string(t.bytes), std::to_string(t.blocks),
                        std::to_string(t.retries), average > 0 ? FormatRate(average) : "-",
                        any ? std::to_string(t.last->CoveragePercent()) + "%" : "-",
                        any ? (t.last->complete ? "yes" : "no") : "-"});
    }
    return FormatColumns(rows);
}

}  // namespace nosk::cli
