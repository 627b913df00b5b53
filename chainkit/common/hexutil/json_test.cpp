/*
 * Runs the two fixed-length decoders on tables of inputs and compares the exact error text,
 * whether the error is a JSON type error, and, for the text form, the decoded bytes. Both tables
 * go through one helper, which decodes into a four-byte target and checks on failure that the
 * target kept its fill. The last test calls the JSON decoder directly, because it has to end the
 * type descriptor's life before it reads the error.
 */
#include "chainkit/common/hexutil/json.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"

namespace {

using namespace chainkit;
using namespace chainkit::hexutil;

constexpr json::Type fourT{"test.Four"};

// Decodes into an exactly sized heap buffer so ASan sees any stray write, and
// checks that a failure leaves the target untouched.
struct Result {
    std::string err;
    std::vector<std::uint8_t> out;
    // True when the error can be read as a json::UnmarshalTypeError. A wrong digit count gives
    // false even on the JSON path.
    bool typeError;
};
Result fixed(std::string_view input, bool json) {
    auto out = std::make_unique<std::uint8_t[]>(4);
    // No expected result contains 0xee, so even a single byte written before a failure shows.
    for (int i = 0; i < 4; ++i) out[i] = 0xee;
    // Exact-size copy of the input too.
    auto in = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), in.get());
    const std::string_view v(in.get(), input.size());
    const Error e = json ? UnmarshalFixedJSON(fourT, v, {out.get(), 4})
                         : UnmarshalFixedText("Four", v, {out.get(), 4});
    // Copies all four bytes on failure too, for the comparison below. A successful decode has an
    // empty message, which the tables write as "".
    Result r{e.message(), {out.get(), out.get() + 4}, e.as<json::UnmarshalTypeError>() != nullptr};
    if (e) {
        EXPECT_EQ(r.out, std::vector<std::uint8_t>(4, 0xee)) << "target changed on error";
    }
    return r;
}

TEST(UnmarshalFixedText, Classes) {
    const struct {
        std::string_view in;
        std::string_view err;
        // Left empty in failing rows, since it is compared only when no error is expected.
        std::vector<std::uint8_t> out;
    } cases[] = {
        {"0x0123abCD", "", {0x01, 0x23, 0xab, 0xcd}},
        {"0X0123ABCD", "", {0x01, 0x23, 0xab, 0xcd}},
        {"0123abcd", "hex string without 0x prefix", {}},
        {"0x0123abc", "hex string of odd length", {}},  // odd before length
        {"0xZ", "hex string of odd length", {}},
        {"", "hex string has length 0, want 8 for Four", {}},
        {"0x", "hex string has length 0, want 8 for Four", {}},
        {"0x0123", "hex string has length 4, want 8 for Four", {}},
        {"0xzzzzzzzzzz", "hex string has length 10, want 8 for Four", {}},  // length before digits
        {"0x0123abcg", "invalid hex string", {}},  // last digit bad: nothing written
    };
    for (const auto& [in, err, out] : cases) {
        SCOPED_TRACE(in);
        const Result r = fixed(in, false);
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(r.typeError);
        if (err.empty()) {
            EXPECT_EQ(r.out, out);
        }
    }
    // The target has no bytes, so four digits would also be the wrong length; the missing prefix
    // is reported first.
    EXPECT_EQ(UnmarshalFixedText("T", "1234", {}), ErrMissingPrefix);  // the instance itself
}

// The lone quote must not count as both the opening and the closing one. A wrong length stays a
// plain error that names the type, while the other hex errors are wrapped.
TEST(UnmarshalFixedJSON, Classes) {
    const struct {
        std::string_view in;
        std::string_view err;
        bool typeError;
    } cases[] = {
        {R"("0x0123abcd")", "", false},
        {"12", "json: cannot unmarshal non-string into value of type test.Four", true},
        {"null", "json: cannot unmarshal non-string into value of type test.Four", true},
        {R"(")", "json: cannot unmarshal non-string into value of type test.Four", true},
        {R"("\u0030x0123abcd")",
         "json: cannot unmarshal hex string without 0x prefix into value of type test.Four", true},
        {R"("0x012")",
         "json: cannot unmarshal hex string of odd length into value of type test.Four", true},
        {R"("")", "hex string has length 0, want 8 for test.Four", false},
        {R"("0x0123456789")", "hex string has length 10, want 8 for test.Four", false},
        {R"("0x0123abcg")",
         "json: cannot unmarshal invalid hex string into value of type test.Four", true},
    };
    for (const auto& [in, err, typeError] : cases) {
        SCOPED_TRACE(in);
        const Result r = fixed(in, true);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.typeError, typeError);
    }
}

// A descriptor made for one call, its name in a buffer that is overwritten and
// freed before the error is read: an error that kept a view of the name
// printed whatever the buffer held by then.
TEST(UnmarshalFixedJSON, ErrorOutlivesItsTypeDescriptor) {
    const struct {
        std::string_view in;
        std::string_view err;
    } cases[] = {
        {"12", "json: cannot unmarshal non-string into value of type local.Short"},  // errNonString
        {R"("0x0123abcg")",
         "json: cannot unmarshal invalid hex string into value of type local.Short"},  // wrapTypeError
    };
    for (const auto& [in, err] : cases) {
        SCOPED_TRACE(in);
        std::uint8_t out[4]{};
        // Declared outside the inner block so that it survives both the name and the descriptor.
        Error e;
        {
            // The string object itself is on the heap, so even a short text stored inside it is
            // freed at the end of the block.
            auto name = std::make_unique<std::string>("local.Short");
            const json::Type shortLived{*name};
            e = UnmarshalFixedJSON(shortLived, in, out);
            // The same length fits the existing buffer, so the name is overwritten in place: a
            // kept view would read eleven '#'.
            name->assign(name->size(), '#');
        }
        EXPECT_EQ(e.message(), err);
    }
}

}  // namespace
