#include "rollup/cmd/test/fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "chainkit/common/bytes.hpp"

namespace {

using rollup::cmd::bundleProofHex;

TEST(Fixture, IsTheJsonFileAsLowercaseHex) {
    EXPECT_EQ(bundleProofHex.size(), 9242u);
    EXPECT_EQ(bundleProofHex.find_first_not_of("0123456789abcdef"), std::string_view::npos);

    std::ifstream in(FIXTURE_JSON, std::ios::binary);
    ASSERT_TRUE(in) << FIXTURE_JSON;
    const std::string json((std::istreambuf_iterator<char>(in)), {});
    const auto bytes = chainkit::common::Hex2Bytes(bundleProofHex);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), json);
    EXPECT_EQ(json.size(), 4621u);
    // Compact, opening and closing with the object's braces, no trailing line feed.
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
    EXPECT_EQ(json.find_first_of(" \n\r\t\\"), std::string::npos);
}

}  // namespace
