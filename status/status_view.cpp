#include "status/status_view.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>


namespace nosk::cli {

using json = nlohmann::ordered_json;

std::string JsonLine(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

const std::vector<std::string>& ResultNames() {
    static const std::vector<std::string> names{"complete", "gone", "stopped", "failed"};
    return names;
}

const std::vector<std::string>& StateNames() {
    static const std::vector<std::string> names{"waiting", "serving", "gone", "busy", "failed", "stopped"};
    return names;
}

namespace {

// Bytes that are no UTF-8 become U+FFFD, so that one odd name cannot spoil
// a whole scrape.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                                (s[i + 3] & 0x3Fu);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::string PrometheusLabel(const std::string& value) {
    std::string out;
    for (const char c : ValidUtf8(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

json StatusJson(const StatusSnapshot& s, const std::string& now) {
    json ports = json::array();
    std::map<std::string, std::uint64_t> totals;
    for (const auto& name : ResultNames()) totals[name] = 0;
    for (const auto& p : s.ports) {
        json servings = json::object();
        for (const auto& name : ResultNames()) {
            const auto it = p.servings.find(name);
            const std::uint64_t n = it == p.servings.end() ? 0 : it->second;
            servings[name] = n;
            totals[name] += n;
        }
        ports.push_back({
            {"port", p.port},
            {"device", p.device},
            {"serial", p.serial.empty() ? json(nullptr) : json(p.serial)},
            {"state", p.state},
            {"position", p.position},
            {"length", p.length},
            {"covered_bytes", p.covered},
            {"coverage", p.length == 0 ? (p.complete ? 1.0 : 0.0) : static_cast<double>(p.covered) / p.length},
            {"complete", p.complete},
            {"rate", p.rate},
            {"quiet_for", p.quietSeconds ? json(*p.quietSeconds) : json(nullptr)},
            {"bytes_served", p.bytesServed},
            {"retries", p.retries},
            {"write_errors", p.writeErrors},
            {"since_request", p.sinceRequest ? json(std::round(*p.sinceRequest * 10.0) / 10.0) : json(nullptr)},
            {"servings", servings},
            {"last_record", p.lastRecord ? *p.lastRecord : json(nullptr)},
        });
    }
    return {
        {"image", {{"file", s.file}, {"size", s.size}, {"sha256", s.sha256}}},
        {"started", s.started},
        {"now", now},
        {"servings", totals},
        {"ports", ports},
    };
}

std::string MetricsText(const StatusSnapshot& s) {
    std::string out;
    const auto family = [&](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    family("nosk_image_info", "gauge", "The image served: its file, size and SHA-256.");
    out += "nosk_image_info{file=\"" + PrometheusLabel(s.file) + "\",size=\"" + std::to_string(s.size) +
           "\",sha256=\"" + PrometheusLabel(s.sha256) + "\"} 1\n";
    family("nosk_image_size_bytes", "gauge", "Size of the image served.");
    out += "nosk_image_size_bytes " + std::to_string(s.size) + "\n";

    // One sample per port; a port with no value (nullopt) is left out.
    const auto perPort = [&](const char* name, const char* type, const char* help,
                             const std::function<std::optional<std::string>(const PortStatus&)>& value) {
        family(name, type, help);
        for (const auto& p : s.ports)
            if (const auto v = value(p)) out += std::string(name) + "{port=\"" + PrometheusLabel(p.port) + "\"} " + *v + "\n";
    };
    perPort("nosk_port_bytes_served_total", "counter", "Block bytes sent in full on the port since the server started.",
            [](const PortStatus& p) { return std::to_string(p.bytesServed); });
    perPort("nosk_port_retries_total", "counter",
            "Blocks asked again on the port since the server started: at once, or after the device had every byte.",
            [](const PortStatus& p) { return std::to_string(p.retries); });
    perPort("nosk_port_write_errors_total", "counter",
            "Replies on the port that did not go out whole while the device was there.",
            [](const PortStatus& p) { return std::to_string(p.writeErrors); });
    perPort("nosk_port_seconds_since_request", "gauge",
            "Seconds since the device on the port last sent a request; absent until one did.",
            [](const PortStatus& p) { return p.sinceRequest ? std::optional(Number(*p.sinceRequest)) : std::nullopt; });
    family("nosk_port_servings_total", "counter", "Servings of the port that ended, by result.");
    for (const auto& p : s.ports)
        for (const auto& result : ResultNames()) {
            const auto it = p.servings.find(result);
            out += "nosk_port_servings_total{port=\"" + PrometheusLabel(p.port) + "\",result=\"" + result + "\"} " +
                   std::to_string(it == p.servings.end() ? 0 : it->second) + "\n";
        }
    family("nosk_port_state", "gauge", "1 for the state the port is in, 0 for the others.");
    for (const auto& p : s.ports)
        for (const auto& state : StateNames())
            out += "nosk_port_state{port=\"" + PrometheusLabel(p.port) + "\",state=\"" + state + "\"} " +
                   (p.state == state ? "1" : "0") + "\n";
    perPort("nosk_port_coverage_ratio", "gauge", "Share of the image the device has fetched in this serving.",
            [](const PortStatus& p) {
                return Number(p.length == 0 ? (p.complete ? 1.0 : 0.0) : static_cast<double>(p.covered) / p.length);
            });
    perPort("nosk_port_position_bytes", "gauge", "End of the block answered last in this serving.",
            [](const PortStatus& p) { return std::to_string(p.position); });
    perPort("nosk_port_rate_bytes_per_second", "gauge", "Rate over the last few seconds of blocks; 0 once the device is quiet.",
            [](const PortStatus& p) { return Number(p.rate); });
    return out;
}

}  // namespace nosk::cli
