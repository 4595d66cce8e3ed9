#include "cli/status_server.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "cli/serving_log.h"
#include "service/serving_record.h"

namespace nosk::cli {

namespace {

// Few threads: a handful of dashboards and one Prometheus at most.
constexpr std::size_t kWorkers = 4;
// A client that sends or reads nothing for this long is let go.
constexpr std::time_t kClientTimeoutSeconds = 2;

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string& problem) {
    ListenAddress a;
    std::string portText = text;
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.find(':') != std::string::npos && text.front() != '[') {
            problem = "an IPv6 address goes in brackets: [::1]:9410";
            return std::nullopt;
        }
        a.host = host;
    }
    // Nothing but the loopback unless an address is given.
    if (a.host.empty()) a.host = "127.0.0.1";
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
        problem = "the port must be a number from 0 to 65535, not '" + portText + "'";
        return std::nullopt;
    }
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

struct StatusServer::Impl {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    mutable std::mutex lock;
    std::shared_ptr<const StatusSnapshot> snapshot = std::make_shared<const StatusSnapshot>();

    std::shared_ptr<const StatusSnapshot> Snapshot() const {
        std::lock_guard guard(lock);
        return snapshot;
    }
};

StatusServer::StatusServer() : m_impl(std::make_unique<Impl>()) {}

StatusServer::~StatusServer() {
    if (m_impl->thread.joinable()) {
        m_impl->http.stop();
        m_impl->thread.join();
    }
}

std::uint16_t StatusServer::BoundPort() const { return static_cast<std::uint16_t>(m_impl->port); }

void StatusServer::Publish(std::shared_ptr<const StatusSnapshot> snapshot) {
    std::lock_guard guard(m_impl->lock);
    m_impl->snapshot = std::move(snapshot);
}

std::string StatusServer::Start(const ListenAddress& address) {
    Impl& impl = *m_impl;
    auto& http = impl.http;
    // The library takes the queue it is given and frees it.
    http.new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kWorkers).release(); };
    http.set_read_timeout(kClientTimeoutSeconds, 0);
    http.set_write_timeout(kClientTimeoutSeconds, 0);
    http.set_keep_alive_timeout(kClientTimeoutSeconds);
    http.set_payload_max_length(64 * 1024);
    const auto common = [](httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
    };
    http.Get("/status", [&impl, common](const httplib::Request&, httplib::Response& res) {
        const auto snapshot = impl.Snapshot();
        common(res);
        res.set_content(JsonLine(StatusJson(*snapshot, FormatUtcIso(WallClock::now()))), "application/json");
    });
    http.Get("/metrics", [&impl, common](const httplib::Request&, httplib::Response& res) {
        const auto snapshot = impl.Snapshot();
        common(res);
        res.set_content(MetricsText(*snapshot), "text/plain; version=0.0.4; charset=utf-8");
    });
    http.Get("/", [common](const httplib::Request&, httplib::Response& res) {
        common(res);
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
        res.set_content(StatusPage(), "text/html; charset=utf-8");
    });
    // Read-only: every other method on these paths is refused.
    const auto refuse = [common](const httplib::Request&, httplib::Response& res) {
        common(res);
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET and HEAD\n", "text/plain");
    };
    for (const char* path : {"/", "/status", "/metrics"}) {
        http.Post(path, refuse);
        http.Put(path, refuse);
        http.Patch(path, refuse);
        http.Delete(path, refuse);
        http.Options(path, refuse);
    }
    http.set_error_handler([common](const httplib::Request&, httplib::Response& res) {
        common(res);
        if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });

    impl.port = address.port == 0 ? http.bind_to_any_port(address.host)
                                  : (http.bind_to_port(address.host, address.port) ? address.port : -1);
    if (impl.port <= 0)
        return "cannot listen on " + address.host + " port " + std::to_string(address.port) +
               ": the address is not one of this machine's, or the port is taken";
    impl.thread = std::thread([&http] { http.listen_after_bind(); });
    return {};
}

}  // namespace nosk::cli
