// A pty pair that plays the cable in tests: the code under test opens the
// slave path as its serial device; the test plays the device on the master.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace nosk::test {

class PtyPair {
public:
    PtyPair();  // fails the test (ADD_FAILURE) if no pty can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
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
    // Closes the master: the device hangs up.
    void HangUp();

private:
    int m_master = -1;
    std::string m_slavePath;
};

using Bytes = std::vector<std::uint8_t>;

// File content whose bytes differ from their neighbours and from a shifted
// copy, so a misplaced byte shows.
Bytes Pattern(std::size_t n);
// A block request as the device sends it.
Bytes BlockFrame(std::uint32_t offset, std::uint16_t length);

// Count of this process's open descriptors and threads.
std::size_t OpenDescriptorCount();
std::size_t ThreadCount();

}  // namespace nosk::test
