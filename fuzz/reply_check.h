// What a correct service answers to one delivered frame, worked out from the
// wire format alone and compared with every call the service made. Any
// mismatch traps, so libFuzzer keeps the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "service/request_service.h"

namespace nosk::fuzz {

[[noreturn]] inline void Fail(const char* what, int line) {
    std::fprintf(stderr, "reply check failed at line %d: %s\n", line, what);
    __builtin_trap();
}

#define NOSK_CHECK(cond)                                  \
    do {                                                  \
        if (!(cond)) ::nosk::fuzz::Fail(#cond, __LINE__); \
    } while (0)

// Written out here rather than taken from the protocol header, so a changed
// constant there shows up as a failure.
inline constexpr std::size_t kMaxPiece = 10240;
inline constexpr std::size_t kMaxDeliveredFrame = 20;

class RecordingSink : public ReplySink {
public:
    struct Event {
        enum Kind { Write, Pause, Progress } kind;
        std::size_t size = 0;
        std::uint32_t position = 0;
        bool operator==(const Event&) const = default;
    };

    bool Write(const std::uint8_t* data, std::size_t n) override {
        events.push_back({Event::Write, n, 0});
        bytes.insert(bytes.end(), data, data + n);
        if (failIn) {
            if (*failIn == 0) {
                failIn.reset();
                return false;
            }
            --*failIn;
        }
        return true;
    }
    void Pause() override { events.push_back({Event::Pause}); }
    void Progress(std::uint32_t pos) override { events.push_back({Event::Progress, 0, pos}); }

    void Clear() {
        events.clear();
        bytes.clear();
    }

    std::vector<Event> events;
    std::vector<std::uint8_t> bytes;
    // Writes that still succeed before one fails; that one failure is all.
    std::optional<std::size_t> failIn;
};

// Seconds since 1970 from the five time bytes, taking the day from the
// window [before, after] the 16-bit day number must fall in; nullopt when
// the digits are not BCD or out of range, or no day in the window fits.
inline std::optional<std::int64_t> DecodeStamp(const std::uint8_t* s, std::int64_t before, std::int64_t after) {
    auto bcd = [](std::uint8_t b, int max) -> int {
        const int hi = b >> 4, lo = b & 0x0F;
        return (hi > 9 || lo > 9 || hi * 10 + lo > max) ? -1 : hi * 10 + lo;
    };
    const int hh = bcd(s[2], 23), mm = bcd(s[3], 59), ss = bcd(s[4], 59);
    if (hh < 0 || mm < 0 || ss < 0) return std::nullopt;
    const unsigned mjd16 = (unsigned{s[0]} << 8) | s[1];
    constexpr std::int64_t kMjdOf1970 = 40587;
    for (std::int64_t day = before / 86400; day <= after / 86400; ++day)
        if (static_cast<unsigned>((day + kMjdOf1970) & 0xFFFF) == mjd16)
            return day * 86400 + hh * 3600 + mm * 60 + ss;
    return std::nullopt;
}

// Checks the calls the service made for one frame. `image` is the test's own
// copy of the served bytes; `failAt` the index of the write the sink was set
// to fail; [before, after] the wall clock around the call.
inline void CheckReply(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> image,
                       const RecordingSink& sink, std::optional<std::size_t> failAt, std::int64_t before,
                       std::int64_t after, const RequestService& service) {
    using Event = RecordingSink::Event;
    const std::size_t n = frame.size();
    const bool framed = n >= 3 && n <= kMaxDeliveredFrame && frame[0] == 0x02 && frame[n - 1] == 0x03;
    const std::uint8_t cmd = n >= 2 ? frame[1] : 0;

    std::size_t replyLen = 0;
    bool isBlock = false;
    std::uint32_t offset = 0;
    if (framed && (cmd == 0x01)) replyLen = 4;
    if (framed && (cmd == 0x03)) replyLen = 8;
    if (framed && cmd == 0x02 && n >= 9) {
        isBlock = true;
        replyLen = frame[2] | (std::size_t{frame[3]} << 8);
        offset = frame[4] | (std::uint32_t{frame[5]} << 8) | (std::uint32_t{frame[6]} << 16) |
                 (std::uint32_t{frame[7]} << 24);
    }

    // The calls: full pieces with a pause between, the write that failed
    // ending the reply, and progress only for a block that went out whole.
    std::vector<Event> want;
    bool failed = false;
    const std::size_t pieces = (replyLen + kMaxPiece - 1) / kMaxPiece;
    for (std::size_t k = 0; k < pieces; ++k) {
        want.push_back({Event::Write, std::min(kMaxPiece, replyLen - k * kMaxPiece), 0});
        if (failAt && *failAt == k) {
            failed = true;
            break;
        }
        if (k + 1 < pieces) want.push_back({Event::Pause});
    }
    const auto end = static_cast<std::uint32_t>((std::uint64_t{offset} + replyLen) & 0xFFFFFFFFu);
    if (isBlock && replyLen > 0 && !failed) want.push_back({Event::Progress, 0, end});
    NOSK_CHECK(sink.events == want);

    std::size_t written = 0;
    for (const auto& e : want)
        if (e.kind == Event::Write) written += e.size;
    NOSK_CHECK(sink.bytes.size() == written);

    if (isBlock) {
        for (std::size_t i = 0; i < written; ++i) {
            const std::uint64_t at = std::uint64_t{offset} + i;
            const std::uint8_t expect = at < image.size() ? image[static_cast<std::size_t>(at)] : 0;
            NOSK_CHECK(sink.bytes[i] == expect);
        }
        if (replyLen > 0 && !failed) NOSK_CHECK(service.m_dwSentPos.load() == end);
    } else if (replyLen == 4) {
        const std::uint8_t link[] = {0x02, 0x01, 0x0A, 0x03};
        NOSK_CHECK(std::equal(sink.bytes.begin(), sink.bytes.end(), link, link + 4));
    } else if (replyLen == 8) {
        const auto& b = sink.bytes;
        NOSK_CHECK(b[0] == 0x02 && b[1] == 0x03 && b[7] == 0x03);
        const auto t = DecodeStamp(&b[2], before, after);
        NOSK_CHECK(t.has_value());
        NOSK_CHECK(*t >= before && *t <= after);
    }
    NOSK_CHECK(service.m_dwFileLength.load() == image.size());
}

// Serves one frame to the service and checks what came back.
inline void ServeAndCheck(RequestService& service, RecordingSink& sink, std::span<const std::uint8_t> frame,
                          std::span<const std::uint8_t> image) {
    sink.Clear();
    const std::optional<std::size_t> failAt = sink.failIn;
    const std::int64_t before = std::time(nullptr);
    NOSK_CHECK(service.OnRxFrame(frame.data(), frame.size()) == 1);
    const std::int64_t after = std::time(nullptr);
    CheckReply(frame, image, sink, failAt, before, after, service);
}

}  // namespace nosk::fuzz
