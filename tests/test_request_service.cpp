#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/status.h"
#include "service/request_service.h"
#include "service/time_stamp.h"
#include "protocol/protocol.h"
#include "support/bytes.h"

namespace {

using namespace nosk;
using namespace nosk::protocol;
using nosk::test::Bytes;
using nosk::test::Pattern;

// Records every write, pause and progress report in order.
struct Event {
    enum Kind { Write, Pause, Progress } kind;
    std::size_t size = 0;      // Write: byte count
    std::uint32_t position = 0;  // Progress
    // Compares all three fields, so an event must leave the ones its kind does not use at zero to
    // match.
    bool operator==(const Event&) const = default;
};

class RecordingSink : public ReplySink {
public:
    // Logs the piece before deciding the result, so a write that fails still shows up in events
    // and bytes.
    bool Write(const std::uint8_t* data, std::size_t n) override {
        events.push_back({Event::Write, n, 0});
        bytes.insert(bytes.end(), data, data + n);
        // The short circuit means writes is counted only when a failure is set up. With
        // failWritesFrom = 1, the first call compares 0 < 1 and succeeds, the second 1 < 1 and
        // fails, as do the later ones.
        return failWritesFrom < 0 || writes++ < failWritesFrom;
    }
    void Pause() override { events.push_back({Event::Pause}); }
    void Progress(std::uint32_t pos) override { events.push_back({Event::Progress, 0, pos}); }

    std::vector<Event> events;
    Bytes bytes;
    // Negative means that no write fails.
    int failWritesFrom = -1;  // index of the first write that fails
    int writes = 0;
};

// Short builders for expected event lists; they fill the unused fields with the same zeros the
// sink records.
Event W(std::size_t n) { return {Event::Write, n, 0}; }
Event P() { return {Event::Pause}; }
Event Pr(std::uint32_t pos) { return {Event::Progress, 0, pos}; }

class TempFile {
public:
    explicit TempFile(const Bytes& content) {
        // The clock value keeps names from different runs apart, and the counter separates two
        // files made within the same clock tick.
        path_ = std::filesystem::temp_directory_path() /
                ("nosk-image-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                 std::to_string(counter_++));
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a test opens it.
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                     static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
    static inline int counter_ = 0;
};

class Responder : public ::testing::Test {
protected:
    void Load(const Bytes& content) { service.SetImage(std::make_shared<const Image>(content)); }
    // OnRxFrame is expected to return 1 even for frames it rejects, so a rejection shows only in
    // the missing reply and the unchanged position.
    void Frame(const Bytes& f) { EXPECT_EQ(service.OnRxFrame(f.data(), f.size()), 1); }
    void Block(std::uint32_t offset, std::uint16_t length) {
        // The length comes first in the request's fields and the offset second, the reverse of
        // this helper's parameters.
        auto f = EncodeBlockRequest({length, offset});
        Frame(Bytes(f.begin(), f.end()));
    }

    // Declared before the service because members are built in this order and the service is
    // constructed from the sink.
    RecordingSink sink;
    RequestService service{sink};
};

TEST_F(Responder, LinkCheckIsAnsweredWithTheFixedReply) {
    Frame({0x02, 0x01, 0x03});
    EXPECT_EQ(sink.bytes, (Bytes{0x02, 0x01, 0x0A, 0x03}));
    EXPECT_EQ(sink.events, (std::vector<Event>{W(4)}));  // no progress for a link check
}

TEST_F(Responder, TimeRequestGetsAFramedUtcStamp) {
    Frame({0x02, 0x03, 0x03});
    ASSERT_EQ(sink.bytes.size(), 8u);
    EXPECT_EQ(sink.bytes[0], STX);
    EXPECT_EQ(sink.bytes[1], REQ_TIME);
    EXPECT_EQ(sink.bytes[7], ETX);
    std::uint8_t expected[5];
    EncodeTimeStamp(expected);
    // The date bytes and the hour are stable across the call unless midnight
    // or an hour passed in between; compare what cannot have moved.
    EXPECT_EQ(sink.bytes[2], expected[0]);
    EXPECT_EQ(sink.bytes[3], expected[1]);
    // Looks at the low digit only: 0x45 gives 5 and passes, while a plain binary 45 (0x2D) gives
    // 13 and fails.
    for (int i = 4; i < 7; ++i) EXPECT_LE((sink.bytes[i] & 0x0F), 9) << "not BCD at byte " << i;
    EXPECT_EQ(sink.events, (std::vector<Event>{W(8)}));
}

// Bytes 2 and 3 hold the day number, high byte first, and bytes 4 to 6 the time in BCD. For
// 2010-02-04 the Modified Julian Date is 55231, or 0xD7BF, and 14:34:45 becomes 14 34 45 in hex.
// Only 16 bits of the day are sent, so 88129 becomes 88129 - 65536 = 22593, or 0x5841.
TEST_F(Responder, TimeRepliesCarryTheEncodedDateAndTime) {
    using namespace std::chrono;
    auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) -> std::int64_t {
        // The LL keeps the product in 64 bits: 2038-04-23 is day 24949 since 1970, which makes
        // 2155593600 seconds, more than a 32-bit int holds.
        return sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}.time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60 + ss;
    };
    struct Case {
        const char* when;
        std::int64_t t;
        Bytes reply;
    };
    const Case cases[] = {
        {"2010-02-04 14:34:45", at(2010, 2, 4, 14, 34, 45), {0x02, 0x03, 0xD7, 0xBF, 0x14, 0x34, 0x45, 0x03}},
        {"1993-10-13 12:45:00", at(1993, 10, 13, 12, 45, 0), {0x02, 0x03, 0xC0, 0x79, 0x12, 0x45, 0x00, 0x03}},
        {"2010-01-31 (MJD 55227)", at(2010, 1, 31, 0, 0, 0), {0x02, 0x03, 0xD7, 0xBB, 0x00, 0x00, 0x00, 0x03}},
        {"2010-03-01 (MJD 55256)", at(2010, 3, 1, 0, 0, 59), {0x02, 0x03, 0xD7, 0xD8, 0x00, 0x00, 0x59, 0x03}},
        {"2038-04-23 wraps to MJD 0", at(2038, 4, 23, 23, 59, 59), {0x02, 0x03, 0x00, 0x00, 0x23, 0x59, 0x59, 0x03}},
        {"2100-03-01: 88,129 cut to 16 bits", at(2100, 3, 1, 0, 0, 0), {0x02, 0x03, 0x58, 0x41, 0x00, 0x00, 0x00, 0x03}},
        // A clock that cannot be converted leaves the zeros the reply starts with.
        {"unconvertible clock", INT64_MAX, {0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        sink = RecordingSink{};
        // The clock captures its time by value, so it does not depend on the case table, which
        // goes away before the service does.
        service.SetClock([t = c.t] { return t; });
        Frame({0x02, 0x03, 0x03});
        EXPECT_EQ(sink.bytes, c.reply);
        EXPECT_EQ(sink.events, (std::vector<Event>{W(8)}));
    }
}

// A piece is at most 10240 bytes, and a pause stands only between two pieces, never after the
// last. 65535 bytes make six full pieces (61440) and one of 4095, with six pauses.
TEST_F(Responder, BlockRepliesGoOutInPiecesWithPausesBetween) {
    const Bytes image = Pattern(200000);
    struct Case {
        std::uint16_t length;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {1, {W(1)}},
        {10240, {W(10240)}},
        {10241, {W(10240), P(), W(1)}},
        {20480, {W(10240), P(), W(10240)}},
        {65535, {W(10240), P(), W(10240), P(), W(10240), P(), W(10240), P(), W(10240), P(), W(10240), P(), W(4095)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        sink = RecordingSink{};
        Load(image);
        Block(4096, c.length);
        auto expectedEvents = c.events;
        // One progress report closes the reply, after the last piece, and carries offset plus
        // length: 4096 + 65535 = 69631 for the longest case.
        expectedEvents.push_back(Pr(4096 + c.length));
        EXPECT_EQ(sink.events, expectedEvents);
        EXPECT_EQ(sink.bytes, Bytes(image.begin() + 4096, image.begin() + 4096 + c.length));
        EXPECT_EQ(service.m_dwSentPos, 4096u + c.length);
    }
}

TEST_F(Responder, ZeroLengthBlockSendsNothingButMovesThePosition) {
    Load(Pattern(100));
    // After the command come a two-byte length of 0 and a four-byte offset of 5, low byte first.
    // The position becomes 5 + 0, yet no progress event is reported.
    Frame({0x02, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03});
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(service.m_dwSentPos, 5u);
}

TEST_F(Responder, FramesThatFailTheChecksGetNoReplyAndNoProgress) {
    Load(Pattern(1000));
    // An arbitrary nonzero position, so that both a reset and an advance by a rejected frame would
    // be noticed.
    service.m_dwSentPos = 77;
    // One byte over the limit but with a valid start, command and end, so its size is what sets it
    // apart from an acceptable frame.
    Bytes oversized(RequestService::FRAME_COPY_LEN + 1, 0x00);
    oversized.front() = STX;
    oversized[1] = REQ_LINK;
    oversized.back() = ETX;
    const Bytes cases[] = {
        {0x02, 0x01, 0x07},                                      // bad ETX
        {0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x07},  // block with bad ETX
        {0x03, 0x01, 0x03},                                      // bad STX
        {0x02, 0x04, 0x03},                                      // unknown command
        {0x02, 0x00, 0x03},
        {0x02, 0x02, 0x03},  // block frame too short to carry its fields
        {0x02, 0x03},        // shorter than any frame
        {},
        oversized,
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(::testing::PrintToString(f));
        Frame(f);
        EXPECT_TRUE(sink.events.empty());
        EXPECT_EQ(service.m_dwSentPos, 77u);
    }
}

TEST_F(Responder, ProgressFollowsTheEndOfTheLastBlockEvenBackwards) {
    Load(Pattern(50000));
    Block(40000, 1000);
    Block(0, 1024);
    EXPECT_EQ(sink.events.back(), Pr(1024));
    // The position is the 32-bit sum of offset and length, as the device counts.
    Block(0xFFFFFFF0u, 0x20);
    EXPECT_EQ(service.m_dwSentPos, 0x10u);
}

// Loading

TEST(ImageLoad, ShorterFileAfterLongerOneServesZerosPastItsEnd) {
    RecordingSink sink;
    RequestService service(sink);
    // Different seeds make the contents differ, so bytes left over from the longer file would show
    // up where zeros are expected.
    TempFile longer(Pattern(1000, 1)), shorter(Pattern(100, 2));
    ASSERT_EQ(service.LoadFileImage(longer.path()), 1);
    ASSERT_EQ(service.LoadFileImage(shorter.path()), 1);
    EXPECT_EQ(service.m_dwFileLength, 100u);
    auto f = EncodeBlockRequest({200, 0});
    service.OnRxFrame(f.data(), f.size());
    Bytes expected = Pattern(100, 2);
    expected.resize(200, 0x00);
    EXPECT_EQ(sink.bytes, expected);
}

TEST(ImageLoad, FailedLoadChangesNothing) {
    RecordingSink sink;
    RequestService service(sink);
    TempFile good(Pattern(3000, 3));
    ASSERT_EQ(service.LoadFileImage(good.path()), 1);
    // Set by hand to a value no load would produce, to show that a failed load does not reset the
    // position.
    service.m_dwSentPos = 1234;
    const auto before = service.GetImage();

    TempFile tooBig(Bytes{});
    // Grows the empty file to one byte over the limit without writing its content from here.
    std::filesystem::resize_file(tooBig.path(), IMAGE_CAPACITY + 1);
    const std::string missing = good.path() + "-missing";

    struct Case {
        std::string path;
        std::string reasonPart;
    };
    const Case cases[] = {
        {missing, "cannot open the file"},
        {tooBig.path(), "8388609 bytes; the limit is 8388608"},
        {std::filesystem::temp_directory_path().string(), "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(service.LoadFileImage(c.path), 0);
        // Only the missing file fails in a system call. The oversized file and the folder are
        // refused by the loader's own checks, so their os_error stays 0.
        EXPECT_EQ(service.LastLoadError().os_error != 0, c.path == missing) << service.LastLoadError().message;
        EXPECT_NE(service.LastLoadError().message.find(c.path), std::string::npos)
            << service.LastLoadError().message;
        EXPECT_NE(service.LastLoadError().message.find(c.reasonPart), std::string::npos)
            << service.LastLoadError().message;
        // A failed system call is told in the system's words.
        if (const int e = service.LastLoadError().os_error; e != 0) {
            EXPECT_NE(service.LastLoadError().message.find(nosk::serial::OsErrorText(e)), std::string::npos)
                << service.LastLoadError().message;
        }
        EXPECT_EQ(service.GetImage(), before);
        EXPECT_EQ(service.m_dwFileLength, 3000u);
        EXPECT_EQ(service.m_dwSentPos, 1234u);
    }
}

// The limit is inclusive: 8388608 bytes load, while the test above has 8388609 refused.
TEST(ImageLoad, FileOfExactlyTheCapacityLoads) {
    TempFile full(Bytes{});
    std::filesystem::resize_file(full.path(), IMAGE_CAPACITY);
    auto r = LoadImageFile(full.path());
    ASSERT_TRUE(r) << r.error.message;
    EXPECT_EQ(r.image->Length(), IMAGE_CAPACITY);
}

TEST(ImageLoad, ShortOrFailedReadFailsTheLoad) {
    TempFile file(Pattern(5000));
    // Reads that come up short (the file shrank) and reads that fail.
    const Bytes content = Pattern(5000);
    // The first call hands over up to 1000 bytes and later calls return zero bytes with no error,
    // which the loader takes as the end of the file. The 5000 in the expected message is the size
    // of the file on disk.
    const ReadFn shortRead = [&, calls = 0](std::span<std::uint8_t> into) mutable -> ReadChunk {
        if (++calls > 1) return {};
        const std::size_t n = std::min<std::size_t>(into.size(), 1000);
        std::copy_n(content.begin(), n, into.begin());
        return {n, 0};
    };
    // Zero bytes with an error code is a failed read, not an end of file, and the code must reach
    // os_error unchanged.
    const ReadFn failingRead = [](std::span<std::uint8_t>) -> ReadChunk { return {0, EIO}; };
    auto r = LoadImageFile(file.path(), shortRead);
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.message.find("ended after 1000 of 5000 bytes"), std::string::npos) << r.error.message;
    r = LoadImageFile(file.path(), failingRead);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error.os_error, EIO);
    // Reads split into small pieces still load the whole file.
    const ReadFn trickle = [&, at = std::size_t{0}](std::span<std::uint8_t> into) mutable -> ReadChunk {
        // Gives at most 7 bytes a call and never runs past the content: 5000 bytes take 714 calls
        // of 7 and a last one of 2.
        const std::size_t n = std::min({into.size(), std::size_t{7}, content.size() - at});
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
        at += n;
        return {n, 0};
    };
    r = LoadImageFile(file.path(), trickle);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r.image->Bytes().begin(), r.image->Bytes().end()), Pattern(5000));
}

// Blocks reaching past the image: the reply is always the length asked, the
// image's bytes where it has them and zeros elsewhere.
TEST_F(Responder, BlocksPastTheImageAreFilledWithZerosNeverOtherMemory) {
    Bytes image = Pattern(IMAGE_CAPACITY);
    Load(image);
    struct Case {
        std::uint32_t offset;
        std::uint16_t length;
        std::size_t inside;  // bytes that come from the image
    };
    const Case cases[] = {
        {IMAGE_CAPACITY - 100, 1000, 100},
        {IMAGE_CAPACITY, 65535, 0},
        {0xFFFFFFFFu, 65535, 0},  // offset + length wraps: still no bytes from the start
        {0xFFFF0001u, 65535, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        sink = RecordingSink{};
        Block(c.offset, c.length);
        ASSERT_EQ(sink.bytes.size(), c.length);
        // The offset is clamped to the image's end before it is added to the iterator; otherwise
        // 0xFFFFFFFF would point far outside the vector. The resize below then adds the zeros, 900
        // of them in the first case.
        Bytes expected(image.begin() + std::min<std::size_t>(c.offset, image.size()),
                       image.begin() + std::min<std::size_t>(c.offset, image.size()) + c.inside);
        expected.resize(c.length, 0x00);
        EXPECT_EQ(sink.bytes, expected);
        // The position wraps even though the data does not: 0xFFFF0001 + 65535 comes to exactly
        // 2^32, so it ends at 0.
        EXPECT_EQ(service.m_dwSentPos, static_cast<std::uint32_t>(c.offset + c.length));
    }
}

TEST_F(Responder, BlockWithNoFileLoadedIsZeros) {
    Block(0, 16);
    EXPECT_EQ(sink.bytes, Bytes(16, 0x00));
    EXPECT_EQ(service.m_dwFileLength, 0u);
}

// Of the pieces 10240, 10240 and 9520, the second fails and the third is never tried. No progress
// is reported, but the sent position still moves to the end of the requested block.
TEST_F(Responder, FailedWriteEndsTheReplyWithoutProgress) {
    Load(Pattern(70000));
    sink.failWritesFrom = 1;  // the second piece fails
    Block(0, 30000);
    EXPECT_EQ(sink.events, (std::vector<Event>{W(10240), P(), W(10240)}));
    EXPECT_EQ(service.m_dwSentPos, 30000u);
}

// Requests to one service must not move the other's position, though both read the same image: a
// ends at 0 + 100 and b at 4000 + 10.
TEST(SharedImage, ServicesKeepTheirOwnCountersOverOneImage) {
    auto image = std::make_shared<const Image>(Pattern(5000));
    RecordingSink sinkA, sinkB;
    RequestService a(sinkA), b(sinkB);
    a.SetImage(image);
    b.SetImage(image);
    auto fa = EncodeBlockRequest({100, 0});
    auto fb = EncodeBlockRequest({10, 4000});
    a.OnRxFrame(fa.data(), fa.size());
    b.OnRxFrame(fb.data(), fb.size());
    EXPECT_EQ(a.m_dwSentPos, 100u);
    EXPECT_EQ(b.m_dwSentPos, 4010u);
    EXPECT_EQ(sinkA.bytes, Bytes(image->Bytes().begin(), image->Bytes().begin() + 100));
    EXPECT_EQ(sinkB.bytes, Bytes(image->Bytes().begin() + 4000, image->Bytes().begin() + 4010));
}

}  // namespace
