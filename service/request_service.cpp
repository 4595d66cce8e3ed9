#include "service/request_service.h"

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
    if (n < SHORT_FRAME_LEN || n > dataBuf.size()) return 1;
    std::memcpy(dataBuf.data(), data, n);
    if (dataBuf[0] != STX || dataBuf[n - 1] != ETX) return 1;

    std::size_t replyLen = 0;
    const std::uint8_t command = dataBuf[1];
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
    if (replyLen == 0) return 1;

    // A block whose reply could not be written in full is not reported:
    // the device did not get it and will ask again.
    if (WriteReply(replyLen) && command == REQ_BLOCK) m_sink.Progress(m_dwSentPos);
    return 1;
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
