/*
 * Computes the digest with Crypto++; each call has its own hasher, so none share state.
 */
#include "platform/keccak/keccak.hpp"

#include <cryptopp/keccak.h>

namespace chainkit {

Keccak256Digest Keccak256(std::span<const std::uint8_t> data) noexcept {
    Keccak256Digest d;
    CryptoPP::Keccak_256 h;
    h.CalculateDigest(d.data(), data.data(), data.size());
    return d;
}

}  // namespace chainkit
