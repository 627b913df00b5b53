/*
 * Checks BigInt's text, sign and range answers at the borders of int64 and uint64, then parsing,
 * copying, moving and filling by words. Values too large for a machine integer come in as base-16
 * text through a helper, so those cases rest on the parser too. The tests share no values and can
 * run in any order.
 */
#include "platform/bigint/bigint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using chainkit::BigInt;

// EXPECT only records a failure, and the zero returned then lets the calling test run on; ASSERT
// needs a void function.
BigInt hex(std::string_view s) {
    auto b = BigInt::parse(s, 16);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(BigInt());
}

TEST(BigInt, MachineWordsAndText) {
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        BigInt v;
        std::string dec, hex;
        int sign;
        bool fitsU, fitsI;
    } cases[] = {
        {BigInt(), "0", "0", 0, true, true},
        {BigInt(255), "255", "ff", 1, true, true},
        {BigInt(-255), "-255", "-ff", -1, false, true},
        {BigInt(u64max), "18446744073709551615", "ffffffffffffffff", 1, true, false},
        // the one 64-bit magnitude that fits int64 (sign-handling fault)
        {BigInt(i64min), "-9223372036854775808", "-8000000000000000", -1, false, true},
        // 2^63: just past int64
        {hex("8000000000000000"), "9223372036854775808", "8000000000000000", 1, true, false},
        // -(2^63+1): past int64 on the negative side
        {hex("-8000000000000001"), "-9223372036854775809", "-8000000000000001", -1, false, false},
        // 2^64: past uint64, low word zero
        {hex("10000000000000000"), "18446744073709551616", "10000000000000000", 1, false, false},
    };
    for (const auto& [v, dec, hx, sign, fitsU, fitsI] : cases) {
        SCOPED_TRACE(dec);
        EXPECT_EQ(v.decimal(), dec);
        EXPECT_EQ(v.hex(), hx);
        EXPECT_EQ(v.sign(), sign);
        EXPECT_EQ(v.isNeg(), sign < 0);
        EXPECT_EQ(v.fitsUint64(), fitsU);
        // At 64 bits the lowest set bit decides: in -2^63 it is bit 63, so the value fits; in
        // -(2^63+1) it is bit 0, so it does not.
        EXPECT_EQ(v.fitsInt64(), fitsI);
    }
    EXPECT_EQ(BigInt(u64max).toUint64(), u64max);
    EXPECT_EQ(BigInt(i64min).toInt64(), i64min);
    // The magnitude 7 is subtracted from 0 modulo 2^64, and the cast to signed gives -7.
    EXPECT_EQ(BigInt(-7).toInt64(), -7);
    EXPECT_EQ(BigInt(std::uint8_t{200}).toUint64(), 200u);
}

TEST(BigInt, DecimalTrimsGmpEstimate) {
    // mpz_sizeinbase over-estimates base 10 by one for these: no NUL may remain.
    for (const char* s : {"9", "99", "100", "999999999999", "-1000"}) {
        SCOPED_TRACE(s);
        const auto v = BigInt::parse(s, 10);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->decimal(), s);
        EXPECT_EQ(v->decimal().size(), std::string(s).size());
    }
}

TEST(BigInt, ParseRefusesWhatIsNoNumber) {
    // "" and "-" leave no digits, and white space is refused before GMP, which would skip it.
    for (const char* s : {"", "-", "1 2", " 12", "12\n", "0x12", "g", "+1"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(BigInt::parse(s, 16));
    }
    EXPECT_FALSE(BigInt::parse("1", 1));
    EXPECT_EQ(hex("FfFf"), BigInt(0xffff));
}

TEST(BigInt, CopyMoveAndCompare) {
    BigInt a = hex("123456789abcdef0123456789abcdef");
    BigInt b = a;
    EXPECT_EQ(a, b);
    b = -b;
    EXPECT_NE(a, b);
    EXPECT_LT(b, a);
    // The move swaps with a fresh zero, so a is left holding 0.
    BigInt c = std::move(a);
    EXPECT_EQ(c, -b);
    a = c;  // a moved-from value can be assigned again
    EXPECT_EQ(a, c);
}

TEST(BigInt, WordsFilledInPlace) {
    BigInt v(5);
    BigInt::Word* w = v.writeWords(3);
    w[0] = 1;
    w[1] = 2;
    w[2] = 0;  // a zero top word is trimmed by finishWords
    v.finishWords(3);
    // Stops here on a wrong count, as the indexing below needs two words.
    ASSERT_EQ(v.words().size(), 2u);
    EXPECT_EQ(v.words()[0], 1u);
    EXPECT_EQ(v.words()[1], 2u);
    EXPECT_EQ(v.sign(), 1);
    EXPECT_TRUE(BigInt().words().empty());
}

}  // namespace
