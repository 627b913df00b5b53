#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"

namespace {

using chainkit::hexutil::decodePairs;
using chainkit::hexutil::pairError;

/// Pair decoding one digit at a time, as plain as it gets.
std::pair<std::string, pairError> reference(std::string_view in) {
    const auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
        const int hi = value(in[i]), lo = value(in[i + 1]);
        if (hi < 0 || lo < 0) return {out, pairError::invalidByte};
        out += static_cast<char>(hi * 16 + lo);
    }
    return {out, in.size() % 2 ? pairError::oddLength : pairError::none};
}

TEST(DecodePairs, EveryLengthAndEveryStoppingPlace) {
    // Lengths across two 32-pair steps and the sixteen- and eight-pair steps, and a bad byte at
    // each place: the wide steps must stop where the byte-wise loop would, write nothing past that
    // point, and read nothing past the end (exact-size buffers).
    const std::string digits =
        "0123456789abcdefABCDEF9a8B7c6D5e4F3021fedcba9876543210FfEeDdCcBbAa"
        "00ff11ee22dd33cc44bb55aa6699778800FF11EE"
        "0a1B2c3D4e5F6a7b8c9dAeBfC0D1E2F3";
    // Neighbours of the digit and letter ranges, the case bit, and high bytes.
    const char bad[] = {'/', ':', '@', 'G', '`', 'g', 'x', ' ', '\0', '\x80', '\xb0', '\xff'};
    for (std::size_t len = 0; len <= digits.size(); ++len) {
        for (std::size_t at = 0; at <= len; ++at) {
            for (const char b : bad) {
                std::string text = digits.substr(0, len);
                if (at < len) text[at] = b;
                if (at == len && b != bad[0]) continue;  // the clean text once is enough
                SCOPED_TRACE(testing::Message() << "len " << len << " bad at " << at << " byte "
                                                << static_cast<int>(static_cast<unsigned char>(b)));
                auto in = std::make_unique<char[]>(len);
                std::copy(text.begin(), text.end(), in.get());
                auto out = std::make_unique<std::uint8_t[]>(len / 2);
                std::fill(out.get(), out.get() + len / 2, 0xa5);
                const auto [n, err] = decodePairs({in.get(), len}, {out.get(), len / 2});
                const auto [want, wantErr] = reference(text);
                ASSERT_EQ(n, want.size());
                ASSERT_EQ(err, wantErr);
                ASSERT_EQ(std::string(out.get(), out.get() + n), want);
                for (std::size_t i = n; i < len / 2; ++i) ASSERT_EQ(out[i], 0xa5) << i;
            }
        }
    }
}

}  // namespace
