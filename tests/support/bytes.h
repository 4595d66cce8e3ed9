// Byte helpers shared by the tests, the fuzz targets and the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/protocol.h"

namespace nosk::test {

using Bytes = std::vector<std::uint8_t>;

// File content whose bytes differ from their neighbours and from a shifted
// copy, so a misplaced byte shows. Different seeds give different files.
inline Bytes Pattern(std::size_t n, unsigned seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 8) + 1);
    return b;
}

// A block request as the device sends it.
inline Bytes BlockFrame(std::uint32_t offset, std::uint16_t length) {
    const auto f = protocol::EncodeBlockRequest({length, offset});
    return Bytes(f.begin(), f.end());
}

}  // namespace nosk::test
