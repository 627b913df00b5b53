#include "chainkit/common/bytes.hpp"

#include "chainkit/common/detail/bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(Hex2Bytes, Lenient) {
    const struct {
        std::string_view in;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {"", {}},
        {"abCD", {0xab, 0xcd}},
        {"123", {0x12}},     // final odd digit dropped
        {"12zz34", {0x12}},  // stops at the first bad pair
        {"1z", {}},          // bad low digit
        {"z1", {}},          // bad high digit
        {"0x12", {}},        // no prefix handling: "0x" is a bad pair
        {"00ff", {0x00, 0xff}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto buf = std::make_unique<char[]>(in.size());  // exact size: ASan sees over-reads
        std::copy(in.begin(), in.end(), buf.get());
        EXPECT_EQ(chainkit::common::Hex2Bytes({buf.get(), in.size()}), out);
    }
}

TEST(Hex2Bytes, AcrossTheStackChunks) {
    // Decoded a chunk at a time: the hand-over must neither drop nor repeat
    // bytes, and a bad pair in a later chunk still stops the decoding there.
    constexpr std::size_t chunk = chainkit::common::detail::hex2BytesChunk;
    const struct {
        std::size_t bytes;  // digit pairs of the text
        std::size_t badAt;  // pair made bad; `bytes` for none
        const char* fault;
    } cases[] = {
        {chunk, chunk, "the last pair of a full chunk lost"},
        {chunk + 1, chunk + 1, "one pair spilling into a second chunk lost"},
        {3 * chunk + 5, 3 * chunk + 5, "middle chunks repeated or skipped"},
        {2 * chunk + 3, chunk, "a bad first pair of the second chunk not stopping it"},
        {2 * chunk + 3, chunk - 1, "a bad last pair of the first chunk read past"},
        {2 * chunk + 3, 2 * chunk + 1, "a bad pair in the last chunk"},
    };
    for (const auto& [bytes, badAt, fault] : cases) {
        SCOPED_TRACE(fault);
        std::string text;
        std::vector<std::uint8_t> want;
        for (std::size_t i = 0; i < bytes; ++i) {
            const auto b = static_cast<std::uint8_t>(i * 7 + i / 256);
            static constexpr char digits[] = "0123456789abcdef";
            text += i == badAt ? 'g' : digits[b >> 4];
            text += digits[b & 15];
            if (i < badAt) want.push_back(b);
        }
        text += '5';  // a final odd digit
        auto buf = std::make_unique<char[]>(text.size());
        std::copy(text.begin(), text.end(), buf.get());
        EXPECT_EQ(chainkit::common::Hex2Bytes({buf.get(), text.size()}), want);
    }
}

}  // namespace
