/*
 * Speaks the device's side of the protocol over a serial port. LinkCheck, GetTime and FetchBlock
 * go through Exchange, which writes a request and has ReadExactly collect a reply of known length;
 * Fetch splits a range into blocks and requests them in turn. Reading goes by byte count alone, so
 * stray bytes would be taken for the next answer, and one exchange has to end before another
 * begins.
 */
#include "cli/device_client.h"

#include <algorithm>
#include <thread>

#include "protocol/protocol.h"

namespace nosk {

using serial::DeviceStatus;
using Clock = std::chrono::steady_clock;

// The device is kept by reference and has to outlive the client.
DeviceClient::DeviceClient(serial::Device& device, Options options) : m_device(device), m_options(options) {}

DeviceStatus DeviceClient::ReadExactly(std::span<std::uint8_t> out) {
    // One deadline covers the whole reply: bytes that trickle in do not extend it.
    const auto deadline = Clock::now() + m_options.timeout;
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t got = 0;
        auto st = m_device.ReadNoWait(out.subspan(done), got);
        if (!st) return st;
        done += got;
        if (done == out.size()) break;
        // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not of zero, which would end
        // the reply early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {DeviceStatus::Code::TimedOut, 0,
                    "reply from " + m_device.Name() + ": " + std::to_string(done) + " of " +
                        std::to_string(out.size()) + " bytes arrived"};
        DeviceStatus err;
        // A wait that times out is not yet a failure: the loop reads once more, and the deadline
        // test above then reports how much arrived.
        switch (m_device.WaitReadable(left, &err)) {
            case serial::WaitResult::Readable:
            case serial::WaitResult::TimedOut: break;
            case serial::WaitResult::Cancelled: return {DeviceStatus::Code::Cancelled, 0, "reply"};
            case serial::WaitResult::HungUp:
                return err.code != DeviceStatus::Code::Ok ? err
                                                          : DeviceStatus{DeviceStatus::Code::HungUp, 0, m_device.Name()};
            case serial::WaitResult::Error: return err;
        }
    }
    return {};
}

DeviceStatus DeviceClient::Exchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply) {
    DeviceStatus st;
    // The first try is not a retry: with retries at 3 the request goes out up to four times, with
    // 50 ms of rest before each repeat.
    for (int attempt = 0; attempt <= m_options.retries; ++attempt) {
        if (attempt > 0) {
            ++m_retriesUsed;
            // A late reply to the last try would shift every later one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_device.Purge();
        }
        std::size_t written = 0;
        st = m_device.Write(request, std::chrono::seconds(1), written);
        if (!st) return st;
        st = ReadExactly(reply);
        // Only a missing or incomplete reply is worth another try; a hang-up, a cancel or a read
        // error is returned at once.
        if (st || st.code != DeviceStatus::Code::TimedOut) return st;
    }
    return st;
}

DeviceStatus DeviceClient::LinkCheck() {
    std::array<std::uint8_t, protocol::LINK_REPLY_LEN> reply{};
    auto st = Exchange(protocol::LINK_REQUEST, reply);
    if (!st) return st;
    // Wrong bytes are a protocol error and are not retried, unlike missing ones.
    if (reply != protocol::LINK_REPLY)
        return {DeviceStatus::Code::Protocol, 0, "link check on " + m_device.Name()};
    return {};
}

DeviceStatus DeviceClient::GetTime(std::array<std::uint8_t, protocol::TIME_STAMP_LEN>& stamp) {
    std::array<std::uint8_t, protocol::TIME_REPLY_LEN> reply{};
    auto st = Exchange(protocol::TIME_REQUEST, reply);
    if (!st) return st;
    // The frame is checked at both ends before the stamp, which starts at index 2, is copied; on
    // failure the caller's array is left alone.
    if (reply[0] != protocol::STX || reply[1] != protocol::REQ_TIME || reply[7] != protocol::ETX)
        return {DeviceStatus::Code::Protocol, 0, "time request on " + m_device.Name()};
    std::copy_n(reply.begin() + 2, protocol::TIME_STAMP_LEN, stamp.begin());
    return {};
}

DeviceStatus DeviceClient::FetchBlock(std::uint32_t offset, std::span<std::uint8_t> out) {
    // The size travels in 16 bits, so `out` may hold at most 65535 bytes.
    const auto request = protocol::EncodeBlockRequest({static_cast<std::uint16_t>(out.size()), offset});
    // No bytes are due for an empty block, so success here means only that the request was
    // written.
    if (out.empty()) {
        std::size_t written = 0;
        return m_device.Write(request, std::chrono::seconds(1), written);
    }
    return Exchange(request, out);
}

DeviceStatus DeviceClient::Fetch(std::uint32_t offset, std::span<std::uint8_t> out, std::uint16_t block,
                                 const std::function<void(std::size_t)>& progress) {
    // A block of zero would fetch nothing per pass and loop forever.
    if (block == 0) block = 1;
    std::size_t done = 0;
    while (done < out.size()) {
        // The last block takes what is left: 2500 bytes in blocks of 1024 go as 1024, 1024 and
        // 452.
        const std::size_t n = std::min<std::size_t>(block, out.size() - done);
        auto st = FetchBlock(static_cast<std::uint32_t>(offset + done), out.subspan(done, n));
        if (!st) return st;
        done += n;
        if (progress) progress(done);
    }
    return {};
}

}  // namespace nosk
