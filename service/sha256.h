// SHA-256 of the served image, so that an operator can check the file
// against a release: the platform's own implementation (libmd on Linux,
// BCrypt on Windows).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nosk {

// Lower-case hex, 64 characters; nullopt when the platform's hash failed.
std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace nosk
