#include "platform/print/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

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

TEST(HexLower, EveryLengthAndAlignment) {
    // The word-at-a-time part and the byte tail meet at every length mod 4.
    for (std::size_t off = 0; off < 4; ++off) {
        for (std::size_t n = 0; n <= 11; ++n) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " length " << n);
            std::array<std::uint8_t, 16> buf{};
            for (std::size_t i = 0; i < buf.size(); ++i)
                buf[i] = static_cast<std::uint8_t>(i * 37 + 0x9a);
            const std::span<const std::uint8_t> in(buf.data() + off, n);
            auto out = std::make_unique<char[]>(2 * n);  // exact size: ASan sees overruns
            EXPECT_EQ(chainkit::print::hexLower(in, out.get()), out.get() + 2 * n);
            std::string want;
            for (const std::uint8_t b : in)
                want += "0123456789abcdef"[b >> 4], want += "0123456789abcdef"[b & 0xf];
            EXPECT_EQ(std::string_view(out.get(), 2 * n), want);
        }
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

}  // namespace
