// Plays the target device: sends requests and reads the replies. Used by
// `nosk fetch`, the demo, the tests and the benchmarks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "protocol/protocol.h"
#include "ports/device.h"

namespace nosk {

class DeviceClient {
public:
    struct Options {
        std::chrono::milliseconds timeout{2000};  // for one reply
        int retries = 3;                          // further tries after a missing reply
    };

    DeviceClient(serial::Device& device, Options options);
    explicit DeviceClient(serial::Device& device) : DeviceClient(device, Options{}) {}

    serial::DeviceStatus LinkCheck();
    serial::DeviceStatus GetTime(std::array<std::uint8_t, protocol::TIME_STAMP_LEN>& stamp);
    serial::DeviceStatus FetchBlock(std::uint32_t offset, std::span<std::uint8_t> out);
    // Fetches out.size() bytes from `offset` in blocks of `block` bytes;
    // `progress` gets the bytes done after each block.
    serial::DeviceStatus Fetch(std::uint32_t offset, std::span<std::uint8_t> out, std::uint16_t block,
                               const std::function<void(std::size_t)>& progress = {});

    int Retries() const { return m_retriesUsed; }

private:
    // Sends `request`, reads reply.size() bytes; retries on a missing reply.
    serial::DeviceStatus Exchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply);
    serial::DeviceStatus ReadExactly(std::span<std::uint8_t> out);

    serial::Device& m_device;
    Options m_options;
    int m_retriesUsed = 0;
};

}  // namespace nosk
