// Any bit rate on the machine's own line, not only those the C library
// has a constant for (250,000, 3,000,000, ...). One file per platform.
#pragma once

#include <cstdint>
#include <optional>

namespace nosk::serial {

// Sets both directions of the tty `fd` to `rate` bits a second, keeping
// every other setting. 0 or the errno of the driver's refusal.
int SetLineRate(int fd, std::uint32_t rate);
// The output rate the driver holds now; nullopt with `error` set.
std::optional<std::uint32_t> LineRate(int fd, int& error);

}  // namespace nosk::serial
