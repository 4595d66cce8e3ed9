// The rate a tty runs at, read with TCGETS2 as a number (the C library's
// termios shows only the rates it has a constant for).
#pragma once

#include <cstdint>
#include <optional>

namespace nosk::test {

// On a pty's master: the rate of its slave, which is what the program
// under test set.
std::optional<std::uint32_t> ReadLineRate(int fd);

}  // namespace nosk::test
