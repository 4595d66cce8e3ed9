// A received byte stream, arriving in pieces the input chooses, goes through
// the watcher's framing into a request service; every frame the framing
// delivers is checked against a separate model of the framing, and every
// reply against the reply check.
//
// Input: a sequence of records, each starting with a tag byte.
//   00..EF  bytes arrive: the next (tag & 3F) input bytes join the driver queue
//   F0      the line goes quiet long enough for a partial frame to time out
//   F1 i    the service is given image i % 3
//   F2 k    the (k+1)-th write from now fails
//   F3..FF  nothing happens
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "service/image_store.h"
#include "service/request_service.h"
#include "reply_check.h"
#include "channel/frame_assembler.h"
#include "support/bytes.h"

namespace {

using nosk::fuzz::RecordingSink;
using nosk::test::Pattern;

// Small images: one shorter than a reply piece, an empty one, and one that
// spans two pieces so the second piece carries file bytes too.
const std::array<std::vector<std::uint8_t>, 3>& Images() {
    static const std::array<std::vector<std::uint8_t>, 3> images = {Pattern(3000, 0), {}, Pattern(12000, 77)};
    return images;
}

// The framing rules from the wire format, written as a search over a
// buffer rather than a byte-at-a-time state machine.
class ModelFramer {
public:
    std::optional<std::vector<std::uint8_t>> Feed(std::uint8_t b) {
        m_pending.push_back(b);
        for (;;) {
            if (m_pending.empty()) return std::nullopt;
            if (m_pending[0] != 0x02) {
                m_pending.erase(m_pending.begin());
                continue;
            }
            if (m_pending.size() < 2) return std::nullopt;
            const std::uint8_t cmd = m_pending[1];
            const std::size_t len = (cmd == 0x01 || cmd == 0x03) ? 3 : cmd == 0x02 ? 9 : 0;
            if (len == 0) {
                m_pending.erase(m_pending.begin());
                continue;
            }
            if (m_pending.size() < len) return std::nullopt;
            auto frame = std::move(m_pending);
            m_pending.clear();
            return frame;
        }
    }
    void Drop() { m_pending.clear(); }
    std::size_t Pending() const { return m_pending.size(); }

private:
    std::vector<std::uint8_t> m_pending;
};

class Harness {
public:
    Harness() { SetImage(0); }

    void SetImage(std::size_t i) {
        m_image = &Images()[i % Images().size()];
        m_service.SetImage(std::make_shared<const nosk::Image>(*m_image));
        NOSK_CHECK(m_service.m_dwSentPos.load() == 0);
        NOSK_CHECK(m_service.m_dwFileLength.load() == m_image->size());
    }

    void Arrive(std::span<const std::uint8_t> bytes) {
        m_queue.insert(m_queue.end(), bytes.begin(), bytes.end());
        Drain();
    }

    // The watcher's wait timed out with a frame under way.
    void Quiet() {
        Drain();
        if (m_assembler.Pending() != 0) {
            m_assembler.Reset();
            m_model.Drop();
        }
    }

    void FailWrite(std::size_t k) { m_sink.failIn = k; }

private:
    // One pass of the watcher's loop per read, as CComm::RxWatchThread does it.
    void Drain() {
        while (!m_queue.empty()) {
            const std::size_t needed = m_assembler.Needed();
            NOSK_CHECK(needed >= 1 && needed <= m_inData.size());
            const std::size_t got = std::min(needed, m_queue.size());
            std::copy_n(m_queue.begin(), got, m_inData.begin());
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(got));

            bool delivered = false;
            for (std::size_t i = 0; i < got; ++i) {
                const bool done = m_assembler.Push(m_inData[i]);
                const auto modelFrame = m_model.Feed(m_inData[i]);
                NOSK_CHECK(done == modelFrame.has_value());
                if (done) {
                    const auto frame = m_assembler.Frame();
                    NOSK_CHECK(std::equal(frame.begin(), frame.end(), modelFrame->begin(), modelFrame->end()));
                    nosk::fuzz::ServeAndCheck(m_service, m_sink, frame, *m_image);
                    m_assembler.Reset();
                    delivered = true;
                }
            }
            NOSK_CHECK(m_assembler.Pending() == m_model.Pending());
            // The frame deadline is kept per read, which is only right if a
            // read never both ends one frame and starts the next.
            if (delivered) NOSK_CHECK(m_assembler.Pending() == 0);
        }
    }

    RecordingSink m_sink;
    nosk::RequestService m_service{m_sink};
    const std::vector<std::uint8_t>* m_image = nullptr;
    nosk::serial::FrameAssembler m_assembler;
    ModelFramer m_model;
    std::array<std::uint8_t, nosk::protocol::MAX_FRAME_LEN> m_inData{};
    std::deque<std::uint8_t> m_queue;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness h;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t tag = data[i++];
        if (tag < 0xF0) {
            const std::size_t n = std::min<std::size_t>(tag & 0x3F, size - i);
            h.Arrive({data + i, n});
            i += n;
        } else if (tag == 0xF0) {
            h.Quiet();
        } else if (tag == 0xF1 && i < size) {
            h.SetImage(data[i++]);
        } else if (tag == 0xF2 && i < size) {
            h.FailWrite(data[i++]);
        }
    }
    return 0;
}
