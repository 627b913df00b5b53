/*
 * Checks the rules the hex decoders share: error identity, digit and prefix recognition, the split
 * of a text into prefix and digits, and the turning of decode errors into JSON type errors. The
 * text checks look only at prefix, length and leading zeros, so a bad digit passes them and is
 * left to the decoding step. An empty Error stands for success throughout.
 */
#include "chainkit/common/hexutil/hexutil.hpp"

#include "chainkit/common/hexutil/detail/decode.hpp"

#include <gtest/gtest.h>

namespace {

using namespace chainkit;
using namespace chainkit::hexutil;

TEST(DecodeErrors, FixedMessagesAndDistinctIdentities) {
    const std::pair<Error, std::string_view> cases[] = {
        {ErrSyntax, "invalid hex string"},
        {ErrMissingPrefix, "hex string without 0x prefix"},
        {ErrOddLength, "hex string of odd length"},
        {ErrEmptyNumber, "hex string \"0x\""},
        {ErrLeadingZero, "hex number with leading zero digits"},
        {ErrUint64Range, "hex number > 64 bits"},
        {ErrUintRange, "hex number > 64 bits"},
        {ErrBig256Range, "hex number > 256 bits"},
    };
    // Each row is compared with every row, itself included, and the row's address says whether
    // equality is expected. The text expected for ErrUintRange assumes a 64-bit std::size_t.
    for (const auto& [a, msg] : cases) {
        SCOPED_TRACE(msg);
        EXPECT_EQ(a.message(), msg);
        EXPECT_NE(a.as<decError>(), nullptr);
        // Same text is not the same error (ErrUintRange vs ErrUint64Range).
        for (const auto& [b, _] : cases) EXPECT_EQ(a == b, &a == &b);
    }
}

TEST(DecodeNibble, EveryByte) {
    // The loop variable is an int so that it can reach 256 and end. Where char is signed, values
    // from 128 up become negative in the cast, and decodeNibble must convert them back before
    // indexing its table.
    for (int c = 0; c < 256; ++c) {
        int want = badNibble;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(decodeNibble(static_cast<char>(c)), want) << c;
    }
}

TEST(Predicates, StringAndPrefix) {
    // The second literal is the four characters "x\" with both quotes: only the outer quotes
    // count, even when a backslash precedes the last. A lone quote can't serve as both ends.
    static_assert(isString("\"\"") && isString("\"x\\\"") && !isString("\"") && !isString("1"));
    static_assert(bytesHave0xPrefix("0x") && bytesHave0xPrefix("0X1") && !bytesHave0xPrefix("0"));
    static_assert(!bytesHave0xPrefix("x0") && !bytesHave0xPrefix(""));
}

TEST(Checks, TextAndNumberText) {
    struct Case {
        std::string_view in;
        Error text;  // checkText result (empty: passes)
        Error num;   // checkNumberText result
        // Compared only for a check that passes, so "0x00" tests it against checkText alone and
        // "0X0" against checkNumberText alone.
        std::string_view digits;
    };
    const Case cases[] = {
        {"", {}, {}, ""},                                  // empty passes both
        {"12", ErrMissingPrefix, ErrMissingPrefix, ""},    // no prefix
        {"-0x1", ErrMissingPrefix, ErrMissingPrefix, ""},  // sign is not a prefix
        {"0x", {}, ErrEmptyNumber, ""},                    // bare prefix
        {"0X0", ErrOddLength, {}, "0"},                    // lone zero is a number
        {"0x00", {}, ErrLeadingZero, "00"},                // leading zero
        {"0xzz", {}, {}, "zz"},                            // digits not examined
    };
    for (const auto& [in, text, num, digits] : cases) {
        SCOPED_TRACE(in);
        auto [d1, e1] = checkText(in);
        EXPECT_EQ(e1, text);
        if (!text) {
            EXPECT_EQ(d1, digits);
        }
        auto [d2, e2] = checkNumberText(in);
        EXPECT_EQ(e2, num);
        if (!num) {
            EXPECT_EQ(d2, digits);
        }
    }
}

TEST(TypeErrors, WrapOnlyDecodeErrors) {
    static constexpr json::Type t{"test.T"};
    const Error e = errNonString(t);
    const auto* te = e.as<json::UnmarshalTypeError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Value, "non-string");
    EXPECT_EQ(te->TypeName, "test.T");
    EXPECT_EQ(e.message(), "json: cannot unmarshal non-string into value of type test.T");

    // A decode error's message becomes the Value of a new type error, so the result no longer
    // equals ErrOddLength.
    const Error w = wrapTypeError(ErrOddLength, t);
    ASSERT_NE(w.as<json::UnmarshalTypeError>(), nullptr);
    EXPECT_EQ(w.as<json::UnmarshalTypeError>()->Value, "hex string of odd length");

    const Error plain = NewError("x");
    EXPECT_EQ(wrapTypeError(plain, t), plain);  // passes through as the same error
    // A null error holds no decError, so it comes back null and success is not turned into a
    // failure.
    EXPECT_FALSE(wrapTypeError(Error(), t));
}

}  // namespace
