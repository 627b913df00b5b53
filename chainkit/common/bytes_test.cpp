#include "chainkit/common/bytes.hpp"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
