// A pty pair that plays the cable in tests: the code under test opens the
// slave path as its serial device; the test plays the device on the master.
// On Windows the cable is a named pipe (serial::OpenPtyPair) and Master()
// is not a descriptor: tests that use it are POSIX-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "ports/pty_pair.h"
#include "support/bytes.h"

namespace nosk::test {

class PtyPair {
public:
    PtyPair();  // fails the test (ADD_FAILURE) if no pty can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_cable.slavePath; }
    int Master() const { return m_master; }

    // Writes all bytes to the master (the device speaking).
    bool Send(std::span<const std::uint8_t> bytes);
    bool Send(std::initializer_list<std::uint8_t> bytes);
    // Reads exactly n bytes from the master or gives up after `timeout`;
    // returns what arrived.
    std::vector<std::uint8_t> Receive(std::size_t n,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Collects whatever arrives within `window` (to show that nothing came).
    std::vector<std::uint8_t> Drain(std::chrono::milliseconds window);
    // Closes the master: the device hangs up. The slave's node goes with
    // it, but its number stays taken until the pair goes, so that a link
    // left pointing at it names nothing rather than another test's pty.
    void HangUp();

private:
    serial::PtyPair m_cable;
    int m_master = -1;  // the cable's master descriptor while it is open
    int m_keepNumber = -1;  // POSIX: the slave, held after a hang-up
};

// Count of this process's open descriptors (handles on Windows) and threads.
std::size_t OpenDescriptorCount();
std::size_t ThreadCount();
// CPU time this process has used, user and system.
double ProcessCpuSeconds();

}  // namespace nosk::test
