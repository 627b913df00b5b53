#include "rollup/cmd/test/fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "chainkit/common/bytes.hpp"
#include "common/types/message/message.hpp"

namespace {

using rollup::cmd::bundleProofHex;

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Fixture, IsTheJsonFileAsLowercaseHex) {
    EXPECT_EQ(bundleProofHex.size(), 9242u);
    EXPECT_EQ(bundleProofHex.find_first_not_of("0123456789abcdef"), std::string_view::npos);

    const std::string json = readFile(FIXTURE_JSON);
    const auto bytes = chainkit::common::Hex2Bytes(bundleProofHex);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), json);
    EXPECT_EQ(json.size(), 4621u);
    // Compact, opening and closing with the object's braces, no trailing line feed.
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
    EXPECT_EQ(json.find_first_of(" \n\r\t\\"), std::string::npos);
}

TEST(Fixture, WritesBackInDeclarationOrderAndReadsBackEqual) {
    // The expected text was written by the fixture's generator, with the keys
    // in the records' order: the written form differs from the stored one in
    // key order alone.
    const std::string stored = readFile(FIXTURE_JSON);
    std::string normal = readFile(FIXTURE_NORMAL_JSON);
    ASSERT_EQ(normal.back(), '\n');
    normal.pop_back();
    ASSERT_NE(normal, stored);
    ASSERT_EQ(normal.size(), stored.size());

    rollup::message::VarnexBundleProof p;
    ASSERT_EQ(rollup::message::Unmarshal(stored, p).message(), "");
    const auto [written, err] = rollup::message::Marshal(p);
    ASSERT_FALSE(err);
    EXPECT_EQ(written, normal);

    rollup::message::VarnexBundleProof back;
    ASSERT_EQ(rollup::message::Unmarshal(written, back).message(), "");
    EXPECT_TRUE(equal(back, p));
    EXPECT_EQ(rollup::message::Marshal(back).first, written);
}

}  // namespace
