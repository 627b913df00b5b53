#include "platform/json/base64.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using chainkit::json::CorruptInputError;
using chainkit::json::DecodeBase64;
using chainkit::json::EncodeBase64;
using Bytes = std::vector<std::uint8_t>;

/// Decodes from an exact-size heap copy, so that ASan sees over-reads.
chainkit::Error decode(const std::string& s, Bytes& out) {
    const std::unique_ptr<char[]> buf(new char[s.size()]);
    s.copy(buf.get(), s.size());
    return DecodeBase64({buf.get(), s.size()}, out);
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(Base64, Decodes) {
    const struct {
        std::string in;
        Bytes want;
    } cases[] = {
        {"", {}},
        {"AQ==", {1}},
        {"AQI=", {1, 2}},
        {"AQID", {1, 2, 3}},
        {"AR==", {1}},     // unused low bits of a final group may be set
        {"AQJ=", {1, 2}},  // the same for two bytes
        {"+/8=", {0xfb, 0xff}},
        {"AQ\nID", {1, 2, 3}},              // LF inside a group
        {"\r\nA\r\nQ\nI\nD\n", {1, 2, 3}},  // CR and LF anywhere
        {"AQ=\n=", {1}},                    // even between the pad characters
        {"AQ==\r\n", {1}},                  // and after them
        {"\n", {}},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        Bytes out{9, 9};
        EXPECT_EQ(decode(in, out).message(), "");
        EXPECT_EQ(out, want);
    }
}

TEST(Base64, ErrorOffsets) {
    const struct {
        std::string in;
        std::size_t offset;
    } cases[] = {
        {"AQ!D", 2},      // a byte outside the alphabet
        {"AQI", 0},       // an unfinished group: where the group began
        {"A", 0},         // likewise with one character
        {"AQIDA", 4},     // likewise after a whole group
        {"AQIDA\nQ", 4},  // newlines inside the unfinished group do not move it
        {"AQ=", 3},       // a single pad where two are due: the end
        {"AQ=\n", 4},     // likewise, newlines skipped
        {"AQ=x", 3},      // the byte standing where the second pad is due
        {"A===", 1},      // a pad in second place
        {"====", 0},      // a pad in first place
        {"AQID=", 4},     // likewise after a whole group
        {"AQ==x", 4},     // something after complete padding
        {"AQ==\nAQ==", 5}, {"AQI=AQ==", 4}, {"AQ\xc3\xa9", 2},  // non-ASCII
        {"AQ D", 2},                                            // white space other than CR and LF
    };
    for (const auto& [in, offset] : cases) {
        SCOPED_TRACE(in);
        Bytes out{7};
        const chainkit::Error err = decode(in, out);
        ASSERT_NE(err.as<CorruptInputError>(), nullptr);
        EXPECT_EQ(err.message(), "illegal base64 data at input byte " + std::to_string(offset));
        EXPECT_EQ(out, Bytes{7});  // kept on error
    }
}

TEST(Base64, RoundTripsEveryLengthThroughTheBulkLoop) {
    // Lengths around the bulk loop's bounds, each with every kind of tail.
    for (std::size_t n = 0; n < 100; ++n) {
        SCOPED_TRACE(n);
        const Bytes want = randomBytes(n, static_cast<unsigned>(n));
        const std::string text = EncodeBase64(want);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        Bytes out;
        EXPECT_EQ(decode(text, out).message(), "");
        EXPECT_EQ(out, want);
    }
}

TEST(Base64, ErrorDeepInsideALongText) {
    // A bad byte inside the bulk loop's reach is found at its exact place.
    const std::string good = EncodeBase64(randomBytes(300, 1));
    for (std::size_t at : {0, 5, 16, 17, 37, 199, 350, 399}) {
        SCOPED_TRACE(at);
        std::string text = good;
        text[at] = '*';
        Bytes out;
        EXPECT_EQ(decode(text, out).message(),
                  "illegal base64 data at input byte " + std::to_string(at));
    }
}

TEST(Base64, LineBreaksEveryLineDecodeTheSame) {
    const Bytes want = randomBytes(1000, 2);
    const std::string flat = EncodeBase64(want);
    std::string wrapped;
    for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
    Bytes out;
    EXPECT_EQ(decode(wrapped, out).message(), "");
    EXPECT_EQ(out, want);
}

}  // namespace
