// Bytes on the serial line between the target device and this tool.
// The device always starts an exchange; we answer each request once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nosk::protocol {

inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;

// Command byte of a request frame.
inline constexpr std::uint8_t REQ_LINK = 1;
inline constexpr std::uint8_t REQ_BLOCK = 2;
inline constexpr std::uint8_t REQ_TIME = 3;

inline constexpr std::size_t SHORT_FRAME_LEN = 3;  // 02 cmd 03
inline constexpr std::size_t BLOCK_FRAME_LEN = 9;  // 02 02 L0 L1 O0 O1 O2 O3 03
inline constexpr std::size_t MAX_FRAME_LEN = BLOCK_FRAME_LEN;

inline constexpr std::uint8_t LINK_ANSWER = 0x0A;
inline constexpr std::size_t LINK_REPLY_LEN = 4;  // 02 01 0A 03
inline constexpr std::size_t TIME_REPLY_LEN = 8;  // 02 03 M1 M0 HH MM SS 03
inline constexpr std::size_t TIME_STAMP_LEN = 5;  // M1 M0 HH MM SS

inline constexpr std::uint32_t MAX_BLOCK_LEN = 0xFFFF;

// Served files are held in an image of this many bytes.
inline constexpr std::uint32_t IMAGE_CAPACITY = 0x800000;

// Replies go out in pieces of at most this size, with a pause between.
inline constexpr std::size_t TX_CHUNK = 10240;
inline constexpr std::chrono::milliseconds TX_PAUSE{1};

// Length of a request frame from its command byte; nullopt for an unknown command.
constexpr std::optional<std::size_t> FrameLength(std::uint8_t command) {
    switch (command) {
        case REQ_LINK:
        case REQ_TIME: return SHORT_FRAME_LEN;
        case REQ_BLOCK: return BLOCK_FRAME_LEN;
        default: return std::nullopt;
    }
}

struct BlockRequest {
    std::uint16_t length = 0;
    std::uint32_t offset = 0;
    friend bool operator==(const BlockRequest&, const BlockRequest&) = default;
};

// Fields of a 9-byte block request; both little-endian.
constexpr BlockRequest DecodeBlockRequest(std::span<const std::uint8_t, BLOCK_FRAME_LEN> f) {
    return BlockRequest{
        static_cast<std::uint16_t>(f[2] | (f[3] << 8)),
        static_cast<std::uint32_t>(f[4]) | (static_cast<std::uint32_t>(f[5]) << 8) |
            (static_cast<std::uint32_t>(f[6]) << 16) | (static_cast<std::uint32_t>(f[7]) << 24)};
}

constexpr std::array<std::uint8_t, BLOCK_FRAME_LEN> EncodeBlockRequest(BlockRequest r) {
    return {STX,
            REQ_BLOCK,
            static_cast<std::uint8_t>(r.length),
            static_cast<std::uint8_t>(r.length >> 8),
            static_cast<std::uint8_t>(r.offset),
            static_cast<std::uint8_t>(r.offset >> 8),
            static_cast<std::uint8_t>(r.offset >> 16),
            static_cast<std::uint8_t>(r.offset >> 24),
            ETX};
}

inline constexpr std::array<std::uint8_t, SHORT_FRAME_LEN> LINK_REQUEST = {STX, REQ_LINK, ETX};
inline constexpr std::array<std::uint8_t, SHORT_FRAME_LEN> TIME_REQUEST = {STX, REQ_TIME, ETX};
inline constexpr std::array<std::uint8_t, LINK_REPLY_LEN> LINK_REPLY = {STX, REQ_LINK, LINK_ANSWER, ETX};

}  // namespace nosk::protocol
