#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"

namespace {

using namespace chainkit;
using namespace chainkit::hexutil;

// The package start-up, as the program's start-up sequence runs it.
class HexutilStartup : public ::testing::Environment {
public:
    void SetUp() override { init(); }
};
[[maybe_unused]] const auto* const startup =
    ::testing::AddGlobalTestEnvironment(new HexutilStartup);

// Stands for the JSON reader's "non-string" type error in the table below.
const Error nonString = NewError("non-string");

// One column of the table: the canonical text of the decoded value, or the
// decode error (which the JSON path reports as a type error with its text).
struct Want {
    Error err;  // empty: the decode succeeds
    std::string text;
};
Want ok(std::string text) {
    return {{}, std::move(text)};
}
Want fails(const Error& e) {
    return Want{e, {}};
}

// A target that differs from every value the cases decode, so that any write
// on a failed decode shows.
template <class T>
T before();
template <>
Bytes before() {
    return {{0xee, 0x01, 0x02}};
}
template <>
Big before() {
    return {BigInt(-12345)};
}
template <>
Uint64 before() {
    return {0xabababab};
}
template <>
Uint before() {
    return {0xcdcdcdcd};
}

template <class T>
void check(const std::string& input, bool json, const Want& want, const json::Type& typ) {
    SCOPED_TRACE(std::string(json ? "JSON " : "text ") + std::string(typ.name));
    // exact-size heap copy, so ASan sees a read past the end
    auto buf = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), buf.get());
    const std::string_view in(buf.get(), input.size());

    T v = before<T>();
    const T copy = v;
    const Error e = json ? v.UnmarshalJSON(in) : v.UnmarshalText(in);
    if (!want.err) {
        EXPECT_FALSE(e) << e.message();
        EXPECT_EQ(v.String(), want.text);
        return;
    }
    EXPECT_EQ(v, copy) << "a failed decode changed the target";
    if (!json) {
        EXPECT_EQ(e, want.err) << e.message();  // the very instance
        return;
    }
    const auto* te = e.as<json::UnmarshalTypeError>();
    ASSERT_NE(te, nullptr) << e.message();
    EXPECT_EQ(te->Value, want.err.message());
    EXPECT_EQ(te->TypeName, typ.name);
    EXPECT_EQ(e.message(), "json: cannot unmarshal " + want.err.message() + " into value of type " +
                               std::string(typ.name));
}

TEST(Quantities, FailureHandlingTable) {
    const std::string z66(66, 'z');
    const std::string f64(64, 'f');
    const struct {
        std::string in;
        bool jsonOnly;  // raw JSON value, not a text to quote
        Want bytes, big, u64, u;
    } cases[] = {
        // empty: nothing at all reads as empty / zero
        {"", false, ok("0x"), ok("0x0"), ok("0x0"), ok("0x0")},
        // digits without prefix
        {"1234", false, fails(ErrMissingPrefix), fails(ErrMissingPrefix), fails(ErrMissingPrefix),
         fails(ErrMissingPrefix)},
        // a sign is not a prefix: negative values are written, never read
        {"-0xff", false, fails(ErrMissingPrefix), fails(ErrMissingPrefix), fails(ErrMissingPrefix),
         fails(ErrMissingPrefix)},
        // the bare prefix: an empty byte string, but no number
        {"0x", false, ok("0x"), fails(ErrEmptyNumber), fails(ErrEmptyNumber),
         fails(ErrEmptyNumber)},
        {"0X", false, ok("0x"), fails(ErrEmptyNumber), fails(ErrEmptyNumber),
         fails(ErrEmptyNumber)},
        // a lone zero is a number, and an odd byte string
        {"0x0", false, fails(ErrOddLength), ok("0x0"), ok("0x0"), ok("0x0")},
        // one zero byte, and a leading zero for numbers
        {"0x00", false, ok("0x00"), fails(ErrLeadingZero), fails(ErrLeadingZero),
         fails(ErrLeadingZero)},
        {"0x123", false, fails(ErrOddLength), ok("0x123"), ok("0x123"), ok("0x123")},
        {"0xzz", false, fails(ErrSyntax), fails(ErrSyntax), fails(ErrSyntax), fails(ErrSyntax)},
        // odd length is judged before any digit
        {"0xabz", false, fails(ErrOddLength), fails(ErrSyntax), fails(ErrSyntax), fails(ErrSyntax)},
        // either case of prefix and digits reads; lowercase is written
        {"0XABcd", false, ok("0xabcd"), ok("0xabcd"), ok("0xabcd"), ok("0xabcd")},
        // the last digit bad: checked before anything is written
        {"0x123456789abcdeg", false, fails(ErrOddLength), fails(ErrSyntax), fails(ErrSyntax),
         fails(ErrSyntax)},
        // 17 digits, the first not zero: 2^64 in two words
        {"0x10000000000000000", false, fails(ErrOddLength), ok("0x10000000000000000"),
         fails(ErrUint64Range), fails(ErrUintRange)},
        // 16 digits: the largest 64-bit value
        {"0xffffffffffffffff", false, ok("0xffffffffffffffff"), ok("0xffffffffffffffff"),
         ok("0xffffffffffffffff"), ok("0xffffffffffffffff")},
        // 66 non-digits: the digit count is judged before the digits
        {"0x" + z66, false, fails(ErrSyntax), fails(ErrBig256Range), fails(ErrUint64Range),
         fails(ErrUintRange)},
        // 2^256 - 1 reads; 2^256 does not, although EncodeBig writes it
        {"0x" + f64, false, ok("0x" + f64), ok("0x" + f64), fails(ErrUint64Range),
         fails(ErrUintRange)},
        {"0x1" + std::string(64, '0'), false, fails(ErrOddLength), fails(ErrBig256Range),
         fails(ErrUint64Range), fails(ErrUintRange)},
        // not a JSON string
        {"1", true, fails(nonString), fails(nonString), fails(nonString), fails(nonString)},
        {"null", true, fails(nonString), fails(nonString), fails(nonString), fails(nonString)},
        {"\"", true, fails(nonString), fails(nonString), fails(nonString), fails(nonString)},
        {"\"0x1", true, fails(nonString), fails(nonString), fails(nonString), fails(nonString)},
        // escapes are not processed: \u0030 is no '0'
        {"\"\\u0030x12\"", true, fails(ErrMissingPrefix), fails(ErrMissingPrefix),
         fails(ErrMissingPrefix), fails(ErrMissingPrefix)},
    };
    for (const auto& [in, jsonOnly, bytes, big, u64, u] : cases) {
        SCOPED_TRACE(in);
        for (const bool json : {false, true}) {
            if (jsonOnly && !json) continue;
            const std::string text = json && !jsonOnly ? "\"" + in + "\"" : in;
            check<Bytes>(text, json, bytes, bytesT);
            check<Big>(text, json, big, bigT);
            check<Uint64>(text, json, u64, uint64T);
            check<Uint>(text, json, u, uintT);
        }
    }
}

TEST(Quantities, BigWordsAndRoundTrip) {
    Big b;
    ASSERT_FALSE(b.UnmarshalText("0x10000000000000000"));
    // 2^64 needs a second word whatever the word width
    EXPECT_EQ(b.value.words().size(), 64 / BigInt::wordBits + 1);
    EXPECT_EQ(b.value, BigInt::parse("10000000000000000", 16).value());

    // Upper-case prefix and digits give the same value.
    Big upper;
    ASSERT_FALSE(upper.UnmarshalText("0X123456789ABCDEF0123456789ABCDEF"));
    Big lower;
    ASSERT_FALSE(lower.UnmarshalText("0x123456789abcdef0123456789abcdef"));
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(lower.value.hex(), "123456789abcdef0123456789abcdef");

    // Zero has no words after "0x0" as after the empty text.
    ASSERT_FALSE(b.UnmarshalText("0x0"));
    EXPECT_TRUE(b.value.words().empty());

    const auto [text, err] = Big{BigInt(-255)}.MarshalText();
    EXPECT_EQ(text, "-0xff");
    EXPECT_FALSE(err);
}

TEST(Quantities, MarshalTextIsString) {
    EXPECT_EQ((Bytes{{0x00, 0xff}}.MarshalText().first), "0x00ff");
    EXPECT_EQ(Uint64{255}.MarshalText().first, "0xff");
    EXPECT_EQ(Uint{0}.MarshalText().first, "0x0");
    EXPECT_EQ(Big{}.MarshalText().first, "0x0");
    EXPECT_FALSE(Bytes{}.MarshalText().second);
}

}  // namespace
