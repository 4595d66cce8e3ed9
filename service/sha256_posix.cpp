/*
 * Hashes the whole span in one pass with libmd, then spells the digest as hex; no path here
 * returns nullopt.
 */
#include <sha2.h>

#include "service/sha256.h"

namespace nosk {

std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes) {
    SHA2_CTX context;
    SHA256Init(&context);
    SHA256Update(&context, bytes.data(), bytes.size());
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256Final(digest, &context);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : digest) {
        // High nibble first: 0xAF becomes "af".
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

}  // namespace nosk
