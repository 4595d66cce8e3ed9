/*
 * Hashes the span through BCrypt: open the algorithm, create a hash on it, feed the bytes, finish,
 * then spell the digest as hex. A failed step returns nullopt at once, and the two small owner
 * structs release whatever had been opened by then.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "service/sha256.h"

namespace nosk {

namespace {

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle) ::BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle) ::BCryptDestroyHash(handle);
    }
};

// NTSTATUS is signed, and its warning and error codes are the negative ones.
bool Ok(NTSTATUS status) { return status >= 0; }

}  // namespace

std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes) {
    Algorithm alg;
    if (!Ok(::BCryptOpenAlgorithmProvider(&alg.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return std::nullopt;
    // Declared after `alg` so that it is destroyed first, while the provider it was created from
    // is still open.
    Hash hash;
    if (!Ok(::BCryptCreateHash(alg.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
    // The length is a ULONG: feed large inputs in pieces.
    for (std::size_t done = 0; done < bytes.size();) {
        // The minimum is taken in size_t, before the cast could cut it: 2.5 GiB goes in as 1, 1
        // and 0.5 GiB.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!Ok(::BCryptHashData(hash.handle, const_cast<PUCHAR>(bytes.data() + done), piece, 0))) return std::nullopt;
        done += piece;
    }
    std::array<UCHAR, 32> digest{};
    if (!Ok(::BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const UCHAR b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

}  // namespace nosk
