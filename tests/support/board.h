// What a board does on its end of the cable, for the tests of the server:
// ask for a block and check it against the file, or check the link.
#pragma once

#include <cstdint>

#include "support/bytes.h"
#include "support/pty.h"

namespace nosk::test {

// Asks for `length` bytes at `offset`; true when the reply is the file's.
inline bool Fetch(PtyPair& pty, const Bytes& file, std::uint32_t offset, std::uint16_t length) {
    if (!pty.Send(BlockFrame(offset, length))) return false;
    return pty.Receive(length) == Bytes(file.begin() + offset, file.begin() + offset + length);
}

// A link check answered as the server answers it.
inline bool Answered(PtyPair& pty) {
    return pty.Send({0x02, 0x01, 0x03}) && pty.Receive(4) == Bytes{0x02, 0x01, 0x0A, 0x03};
}

}  // namespace nosk::test
