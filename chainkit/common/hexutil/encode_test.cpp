/*
 * Checks the hex encoders, the start-up word width and the pair decoder, mostly by looping over
 * tables of literal inputs and expected results. Each loop sets a scoped trace, so a failure names
 * its row. The digits per word are process-wide state that nothing resets once init() has set it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"

namespace {

using namespace chainkit;
using namespace chainkit::hexutil;

// Takes digits without a 0x prefix, after an optional minus; the text must parse, since the result
// is unwrapped at once.
BigInt big(std::string_view hex) {
    return BigInt::parse(hex, 16).value();
}

TEST(Encode, Bytes) {
    const struct {
        std::vector<std::uint8_t> in;
        std::string_view want;
    } cases[] = {
        {{}, "0x"},
        {{0x00, 0xff}, "0x00ff"},  // leading zero bytes stay
        {{0xde, 0xad, 0xbe, 0xef, 0x01}, "0xdeadbeef01"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        // exact-size heap input, so ASan sees a read past the end
        auto buf = std::make_unique<std::uint8_t[]>(in.size());
        std::copy(in.begin(), in.end(), buf.get());
        EXPECT_EQ(Encode({buf.get(), in.size()}), want);
    }
}

TEST(Encode, Uint64) {
    const struct {
        std::uint64_t in;
        std::string_view want;
    } cases[] = {
        {0, "0x0"},  // zero is one digit, not none
        {1, "0x1"},
        {255, "0xff"},
        {0x10, "0x10"},                // inner zero digits kept
        {0xffffffff, "0xffffffff"},    // fills the ten-character start exactly
        {0x100000000, "0x100000000"},  // one past it
        {std::numeric_limits<std::uint64_t>::max(), "0xffffffffffffffff"},
    };
    // The digit count picks the path: 0x100000000 has bit width 33, so (33 + 3) / 4 = 9 digits and
    // a 15-character start, while the maximum's 16 digits need the 18-character one.
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(EncodeUint64(in), want);
    }
}

TEST(Encode, Big) {
    const struct {
        BigInt in;
        std::string_view want;
    } cases[] = {
        {BigInt(), "0x0"},
        {BigInt(255), "0xff"},
        {BigInt(-255), "-0xff"},
        // inner words are written with all their digits
        {big("10000000000000000"), "0x10000000000000000"},
        {big("1000000000000000000000000000000000000000000000000000000000000000f"),
         "0x1000000000000000000000000000000000000000000000000000000000000000f"},  // 2^256+15
        {big("-abcdef0123456789abcdef0123456789"), "-0xabcdef0123456789abcdef0123456789"},
    };
    // With 64-bit words, 2^64 is a zero word below a word of 1: the top word gives one digit and
    // the lower one is padded to sixteen.
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(EncodeBig(in), want);
    }
}

TEST(Startup, WordNibbles) {
    // Must come first, as bigWordNibbles() returns 0 until then. The value comes from counting the
    // words that a 40-bit probe occupies.
    init();
    EXPECT_EQ(bigWordNibbles(), BigInt::wordBits / 4);
    init();  // a second call changes nothing
    EXPECT_EQ(bigWordNibbles(), BigInt::wordBits / 4);
    EXPECT_EQ(wordNibblesFor(1), 16);
    EXPECT_EQ(wordNibblesFor(2), 8);
}

TEST(StartupDeathTest, WeirdWordSizeStops) {
    // Makes the child re-execute the test binary rather than carry on from a bare fork, which is
    // unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(wordNibblesFor(3), "^weird big.Word size\n$");
    EXPECT_DEATH(wordNibblesFor(0), "weird big.Word size");
}

TEST(DecodePairs, StopsAndSaysWhy) {
    const struct {
        std::string_view in;
        std::vector<std::uint8_t> out;
        pairError err;
        Error mapped;
    } cases[] = {
        {"", {}, pairError::none, {}},
        {"aBcD", {0xab, 0xcd}, pairError::none, {}},
        {"12zz34", {0x12}, pairError::invalidByte, ErrSyntax},  // stops at the bad pair
        {"1z", {}, pairError::invalidByte, ErrSyntax},
        {"123", {0x12}, pairError::oddLength, ErrOddLength},
        {"0x12", {}, pairError::invalidByte, ErrSyntax},  // no prefix handling here
    };
    for (const auto& [in, want, err, mapped] : cases) {
        SCOPED_TRACE(in);
        auto buf = std::make_unique<std::uint8_t[]>(in.size() / 2);
        const auto [n, got] = decodePairs(in, {buf.get(), in.size() / 2});
        // Only the first n bytes are compared, because a stopped decode leaves the rest unwritten:
        // "12zz34" gives n = 1 in a three-byte buffer.
        EXPECT_EQ(std::vector<std::uint8_t>(buf.get(), buf.get() + n), want);
        EXPECT_EQ(got, err);
        EXPECT_EQ(mapError(got), mapped);
    }
}

}  // namespace
