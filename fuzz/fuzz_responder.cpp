// Arbitrary frames, up to 64 bytes, handed straight to the request service
// as a channel would deliver them; each reply is checked from the wire format.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "service/image_store.h"
#include "service/request_service.h"
#include "reply_check.h"

namespace {

const std::vector<std::uint8_t>& TestImage() {
    static const std::vector<std::uint8_t> image = [] {
        std::vector<std::uint8_t> b(3000);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8) + 1);
        return b;
    }();
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64) return -1;  // not worth keeping in the corpus
    nosk::fuzz::RecordingSink sink;
    nosk::RequestService service(sink);
    service.SetImage(std::make_shared<const nosk::Image>(TestImage()));
    // A copy of just `size` bytes, so a read past the frame is caught.
    const std::vector<std::uint8_t> frame(data, data + size);
    nosk::fuzz::ServeAndCheck(service, sink, frame, TestImage());
    return 0;
}
