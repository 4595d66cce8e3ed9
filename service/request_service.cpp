#include "service/request_service.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "service/time_stamp.h"

namespace nosk {

using namespace protocol;

RequestService::RequestService(ReplySink& sink)
    : m_sink(sink), m_image(std::make_shared<const Image>(std::vector<std::uint8_t>{})),
      m_ReplyBuf(MAX_BLOCK_LEN) {}

int RequestService::LoadFileImage(const std::string& path) {
    LoadResult r = LoadImageFile(path);
    if (!r) {
        m_lastLoadError = r.error;
        return 0;
    }
    m_lastLoadError = {};
    SetImage(std::move(r.image));
    return 1;
}

void RequestService::SetImage(std::shared_ptr<const Image> image) {
    std::lock_guard lock(m_imageLock);
    m_dwFileLength = image->Length();
    m_dwSentPos = 0;
    m_image = std::move(image);
}

std::shared_ptr<const Image> RequestService::GetImage() const {
    std::lock_guard lock(m_imageLock);
    return m_image;
}

int RequestService::OnRxFrame(const std::uint8_t* data, std::size_t n) {
    std::array<std::uint8_t, FRAME_COPY_LEN> dataBuf{};
    if (n < SHORT_FRAME_LEN || n > dataBuf.size()) {
        if (m_trace) m_trace->Line("dropped: a frame of " + std::to_string(n) + " bytes");
        return 1;
    }
    std::memcpy(dataBuf.data(), data, n);
    if (dataBuf[0] != STX || dataBuf[n - 1] != ETX) {
        if (m_trace) m_trace->Line("dropped: the frame does not end with ETX (03)");
        return 1;
    }

    std::size_t replyLen = 0;
    const std::uint8_t command = dataBuf[1];
    BlockRequest block;
    switch (command) {
        case REQ_LINK:
            m_ReplyBuf[0] = STX;
            m_ReplyBuf[1] = command;
            m_ReplyBuf[2] = LINK_ANSWER;
            m_ReplyBuf[3] = ETX;
            replyLen = LINK_REPLY_LEN;
            break;
        case REQ_BLOCK: {
            // A block frame too short to hold its fields is noise.
            if (n < BLOCK_FRAME_LEN) return 1;
            const BlockRequest req = DecodeBlockRequest(std::span<const std::uint8_t, BLOCK_FRAME_LEN>(
                dataBuf.data(), BLOCK_FRAME_LEN));
            block = req;
            GetImage()->CopyBlock(req.offset, std::span(m_ReplyBuf.data(), req.length));
            m_dwSentPos = req.offset + req.length;  // 32-bit sum, as the device counts
            replyLen = req.length;
            break;
        }
        case REQ_TIME:
            m_ReplyBuf[0] = STX;
            m_ReplyBuf[1] = command;
            std::memset(&m_ReplyBuf[2], 0, TIME_STAMP_LEN);
            m_ReplyBuf[7] = ETX;
            if (m_clock)
                EncodeTimeStamp(&m_ReplyBuf[2], m_clock());
            else
                EncodeTimeStamp(&m_ReplyBuf[2]);
            replyLen = TIME_REPLY_LEN;
            break;
        default:
            break;
    }
    if (replyLen == 0) {
        if (m_trace)
            m_trace->Line(command == REQ_BLOCK ? "reply block offset " + std::to_string(block.offset) + ", length 0: nothing to send"
                                               : "dropped: unknown command " + serial::Hex(std::span(&dataBuf[1], 1)));
        return 1;
    }

    const auto start = m_trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const bool sent = WriteReply(replyLen);
    if (m_trace) TraceReply(command, block, std::span(m_ReplyBuf.data(), replyLen), sent, start);
    // A block whose reply could not be written in full is not reported:
    // the device did not get it and will ask again.
    if (sent && command == REQ_BLOCK) m_sink.Progress(m_dwSentPos);
    return 1;
}

void RequestService::TraceReply(std::uint8_t command, const BlockRequest& block, std::span<const std::uint8_t> reply,
                                bool sent, std::chrono::steady_clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char took[48];
    std::snprintf(took, sizeof took, "%s in %.1f ms", sent ? "sent" : "FAILED", ms);
    std::string what;
    if (command == REQ_BLOCK)
        what = "reply block offset " + std::to_string(block.offset) + ", length " + std::to_string(block.length);
    else
        what = std::string(command == REQ_LINK ? "reply link " : "reply time ") + serial::Hex(reply);
    m_trace->Line(what + ": " + took);
}

bool RequestService::WriteReply(std::size_t length) {
    std::size_t left = length, done = 0;
    while (left > TX_CHUNK) {
        // The rest of a reply is pointless once a piece went missing.
        if (!m_sink.Write(m_ReplyBuf.data() + done, TX_CHUNK)) return false;
        left -= TX_CHUNK;
        done += TX_CHUNK;
        m_sink.Pause();
    }
    return m_sink.Write(m_ReplyBuf.data() + done, left);
}

}  // namespace nosk
