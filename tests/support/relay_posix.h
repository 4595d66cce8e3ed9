// Copies bytes both ways between two pty masters, so that `nosk fetch` on
// one slave talks to `nosk serve` on the other.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "support/write_all_posix.h"

namespace nosk::test {

class Relay {
public:
    Relay(int a, int b) : m_thread([a, b](std::stop_token stop) { Run(stop, a, b); }) {}

private:
    static void Run(const std::stop_token& stop, int a, int b) {
        std::uint8_t buf[16384];
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            bool moved = false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    WriteAll(i == 0 ? b : a, buf, static_cast<std::size_t>(n), stop);
                    moved = true;
                }
            }
            // A master whose slave is closed reports a hang-up at once; do not spin on it.
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::jthread m_thread;
};

}  // namespace nosk::test
