#include "status/status_server.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <microhttpd.h>

#include "status/status_socket.h"
#include "service/serving_record.h"

namespace nosk::cli {

namespace {

// One polling thread answers every client, so a client that is slow, stuck
// or idle holds a slot and a descriptor, never a thread. The limits bound
// what the whole of the clients can take: at most kConnections descriptors
// (and kConnectionsPerAddress of them from one address), kMemoryPerConnection
// bytes each for the request line and headers (431 beyond), kMaxHeaders
// headers, a client idle for kIdleSeconds let go, and a request whose headers
// have not all come kRequestSeconds after the connection or its previous
// request dropped (one byte a second keeps a connection from being idle, not
// from this).
constexpr unsigned kConnections = 256;
constexpr unsigned kConnectionsPerAddress = 64;
constexpr std::size_t kMemoryPerConnection = 16 * 1024;
constexpr std::size_t kMaxHeaders = 64;
constexpr unsigned kIdleSeconds = 2;
constexpr auto kRequestTime = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

struct Reply {
    unsigned status;
    std::string body;
    const char* type;
};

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
    struct DaemonStop {
        void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
    };
    std::unique_ptr<MHD_Daemon, DaemonStop> daemon;
    std::uint16_t port = 0;
    mutable std::mutex lock;
    std::shared_ptr<const StatusSnapshot> snapshot = std::make_shared<const StatusSnapshot>();

    // Every open client with the time its next request's headers are due by;
    // a client leaves this map (in the library's thread) before its socket
    // is closed, so the reaper never touches a reused descriptor.
    std::mutex clientsLock;
    std::condition_variable wake;
    bool stopping = false;
    std::map<MHD_Connection*, std::pair<StatusSocket, Clock::time_point>> clients;
    std::thread reaper;

    std::shared_ptr<const StatusSnapshot> Snapshot() const {
        std::lock_guard guard(lock);
        return snapshot;
    }

    Reply Answer(const std::string& method, const std::string& path) const {
        const bool known = path == "/" || path == "/status" || path == "/metrics";
        if (!known) return {MHD_HTTP_NOT_FOUND, "404\n", "text/plain"};
        // Read-only: every other method on these paths is refused.
        if (method != "GET" && method != "HEAD") return {MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "text/plain"};
        if (path == "/status")
            return {MHD_HTTP_OK, JsonLine(StatusJson(*Snapshot(), FormatUtcIso(WallClock::now()))), "application/json"};
        if (path == "/metrics") return {MHD_HTTP_OK, MetricsText(*Snapshot()), "text/plain; version=0.0.4; charset=utf-8"};
        return {MHD_HTTP_OK, StatusPage(), "text/html; charset=utf-8"};
    }

    static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, std::size_t*, void** context) {
        auto& impl = *static_cast<Impl*>(self);
        if (*context == nullptr) {
            *context = &impl;
            // The headers are all in: the next request is due kRequestTime on.
            {
                std::lock_guard guard(impl.clientsLock);
                if (const auto c = impl.clients.find(connection); c != impl.clients.end())
                    c->second.second = Clock::now() + kRequestTime;
            }
            // A request without a body is answered on the library's next call,
            // which keeps the connection for the requests after it; one with
            // a body is answered now, unread, and the connection closed.
            const std::string m = method;
            const bool body = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) ||
                              MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
            if ((m == "GET" || m == "HEAD") && !body) return MHD_YES;
        }
        Reply reply;
        if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) > static_cast<int>(kMaxHeaders))
            reply = {MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "431\n", "text/plain"};
        else
            reply = impl.Answer(method, url);
        MHD_Response* response =
            MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        if (std::string(url) == "/" && reply.status == MHD_HTTP_OK)
            MHD_add_response_header(response, "Content-Security-Policy",
                                    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                    "connect-src 'self'");
        const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static void OnConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        auto& impl = *static_cast<Impl*>(self);
        std::lock_guard guard(impl.clientsLock);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            impl.clients.erase(connection);
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr)
            impl.clients[connection] = {static_cast<StatusSocket>(info->connect_fd), Clock::now() + kRequestTime};
    }

    // Drops the clients whose request is overdue, a few times a second.
    void Reap() {
        std::unique_lock guard(clientsLock);
        while (!wake.wait_for(guard, std::chrono::milliseconds(250), [this] { return stopping; })) {
            const auto now = Clock::now();
            for (auto& [connection, client] : clients)
                if (client.second < now) {
                    DropStatusClient(client.first);
                    client.second = Clock::time_point::max();  // once is enough
                }
        }
    }
};

StatusServer::StatusServer() : m_impl(std::make_unique<Impl>()) {}

StatusServer::~StatusServer() {
    if (m_impl->reaper.joinable()) {
        {
            std::lock_guard guard(m_impl->clientsLock);
            m_impl->stopping = true;
        }
        m_impl->wake.notify_all();
        m_impl->reaper.join();
    }
    m_impl->daemon.reset();
}

std::uint16_t StatusServer::BoundPort() const { return m_impl->port; }

void StatusServer::Publish(std::shared_ptr<const StatusSnapshot> snapshot) {
    std::lock_guard guard(m_impl->lock);
    m_impl->snapshot = std::move(snapshot);
}

std::string StatusServer::Start(const ListenAddress& address) {
    Impl& impl = *m_impl;
    std::string why;
    const auto listener = OpenStatusListener(address, why);
    if (!listener) return why;
    impl.port = StatusListenerPort(*listener);
    impl.daemon.reset(MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, &Impl::OnRequest, &impl,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(*listener),
        MHD_OPTION_CONNECTION_LIMIT, kConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMemoryPerConnection,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &impl,
        MHD_OPTION_END));
    if (!impl.daemon) {
        CloseStatusSocket(*listener);
        return "cannot listen on " + address.host + " port " + std::to_string(address.port) +
               ": the HTTP server did not start";
    }
    impl.reaper = std::thread([&impl] { impl.Reap(); });
    return {};
}

}  // namespace nosk::cli
