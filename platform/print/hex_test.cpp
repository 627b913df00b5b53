#include "platform/print/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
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
