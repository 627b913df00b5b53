/*
 * Builds a bundle proof as plain members and, beside them, the JSON text that encodes them, so
 * decoded results can be compared with known values. The contents come from seeded generators and
 * repeat on every run. The text is put together by hand from nested pieces, independently of the
 * field tables.
 */
#pragma once

/// Bundle proof documents with known contents, for tests and benchmarks.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/types/message/message.hpp"
#include "platform/json/base64.hpp"
#include "platform/print/hex.hpp"

namespace rollup::message::testing {

// The standard fixes mt19937's output, so a seed gives the same bytes on every platform. Each byte
// is the low 8 bits of one draw.
inline std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

inline chainkit::common::Hash randomHash(unsigned seed) {
    chainkit::common::Hash h;
    const auto b = randomBytes(h.bytes.size(), seed);
    std::copy(b.begin(), b.end(), h.bytes.begin());
    return h;
}

/// "0x" and the hash's 64 lowercase digits.
inline std::string hex(const chainkit::common::Hash& h) {
    // The fill character already supplies the leading "0", so only the "x" is set before the
    // digits are written from index 2.
    std::string s(2 + 2 * h.bytes.size(), '0');
    s[1] = 'x';
    chainkit::print::hexLower(h.bytes, s.data() + 2);
    return s;
}

/// A document of the command fixture's shape and sizes, keys in its order.
struct Document {
    // Every random value has its own seed, so two swapped fields would not compare equal.
    VarnexBundleInfo info{534352, randomHash(1), randomHash(2), randomHash(3),
                          12,     randomHash(4), randomHash(5), randomHash(6)};
    chainkit::common::Hash piHash = randomHash(7);
    // None of the three sizes is a multiple of 3 (1376 is 458 * 3 + 2), so each Base64 text ends
    // in a partial group.
    std::vector<std::uint8_t> proof = randomBytes(1376, 8);
    std::vector<std::uint8_t> instances = randomBytes(1472, 9);
    std::vector<std::uint8_t> vk = randomBytes(64, 10);
    std::string git = "a1b2c3d";

    // Quotes and commas sit in the literals between values: hashes are quoted, numbers are not.
    // Reordering keys means adjusting the neighbouring literals too.
    std::string infoJson() const {
        return R"({"chain_id":)" + std::to_string(info.ChainID) + R"(,"msg_queue_hash":")" +
               hex(info.MsgQueueHash) + R"(","num_batches":)" + std::to_string(info.NumBatches) +
               R"(,"prev_state_root":")" + hex(info.PrevStateRoot) + R"(","prev_batch_hash":")" +
               hex(info.PrevBatchHash) + R"(","post_state_root":")" + hex(info.PostStateRoot) +
               R"(","batch_hash":")" + hex(info.BatchHash) + R"(","withdraw_root":")" +
               hex(info.WithdrawRoot) + R"("})";
    }
    std::string metadata() const {
        return R"({"bundle_info":)" + infoJson() + R"(,"bundle_pi_hash":")" + hex(piHash) + R"("})";
    }
    std::string evm() const {
        return R"({"proof":")" + chainkit::json::EncodeBase64(proof) + R"(","instances":")" +
               chainkit::json::EncodeBase64(instances) + R"("})";
    }
    // Reads the members at each call, so a changed member shows in the text. The git string goes
    // in unescaped and must hold nothing that JSON would escape.
    std::string json() const {
        return R"({"metadata":)" + metadata() + R"(,"proof":)" + evm() + R"(,"vk":")" +
               chainkit::json::EncodeBase64(vk) + R"(","git_version":")" + git + R"("})";
    }
};

}  // namespace rollup::message::testing
