// The status server of `nosk serve --status ADDRESS:PORT`: a small HTTP
// server on threads of its own that answers from the latest snapshot the
// serving loop published. It only reads: no request changes anything, and a
// slow or stuck client holds up none of the ports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "status/status_view.h"

namespace nosk::cli {

struct ListenAddress {
    std::string host;  // an address, or a name; "127.0.0.1" when none was given
    std::uint16_t port = 0;
};

// "9410", ":9410", "127.0.0.1:9410", "0.0.0.0:9410", "[::1]:9410". nullopt
// with `problem` set when it is none of those.
std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string& problem);

class StatusServer {
public:
    StatusServer();
    ~StatusServer();  // stops the server and waits for its threads
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving. Empty on success (BoundPort() then tells
    // the port), else why not.
    std::string Start(const ListenAddress& address);
    std::uint16_t BoundPort() const;
    // Safe from any thread; requests from then on see this one.
    void Publish(std::shared_ptr<const StatusSnapshot> snapshot);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nosk::cli
