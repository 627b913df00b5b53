#include "platform/print/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(HexLower, AllBytesInOrder) {
    std::array<std::uint8_t, 256> in{};
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
    std::array<char, 512> out{};
    EXPECT_EQ(chainkit::print::hexLower(in, out.data()), out.data() + out.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char want[3];
        std::snprintf(want, sizeof want, "%02x", static_cast<unsigned>(i));
        EXPECT_EQ(std::string_view(out.data() + 2 * i, 2), std::string_view(want, 2));
    }
}

TEST(HexLower, Constexpr) {
    constexpr auto out = [] {
        std::array<char, 4> o{};
        const std::array<std::uint8_t, 2> in{0x0f, 0xa0};
        chainkit::print::hexLower(in, o.data());
        return o;
    }();
    static_assert(std::string_view(out.data(), 4) == "0fa0");
}

TEST(HexLower, EveryLengthAndAlignment) {
    // Lengths up to and past two 32-byte steps take the 32- and sixteen-byte
    // steps and the byte-wise tail in every mix, from unaligned starts; exact-size heap
    // buffers let ASan see a step that reads or writes past either end.
    for (std::size_t off = 0; off < 4; ++off) {
        for (std::size_t n = 0; n <= 100; ++n) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " length " << n);
            std::vector<std::uint8_t> buf(off + n);
            for (std::size_t i = 0; i < buf.size(); ++i)
                buf[i] = static_cast<std::uint8_t>(0xf7 - 13 * i);
            const std::span<const std::uint8_t> in(buf.data() + off, n);
            std::vector<char> out(2 * n);
            EXPECT_EQ(chainkit::print::hexLower(in, out.data()), out.data() + out.size());
            std::string want;
            for (std::uint8_t b : in) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(b));
                want += pair;
            }
            EXPECT_EQ(std::string(out.begin(), out.end()), want);
        }
    }
}

}  // namespace
