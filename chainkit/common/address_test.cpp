/*
 * Checks an address's printed and parsed forms against each other. Text goes through `parse` into
 * bytes, and those bytes come back out through the printing methods, the appending form, fmt and
 * `MarshalText`, so one expected string checks the hashing, the casing and the format hook
 * together. The failure cases start from a known address and compare it afterwards, because a
 * decoder that rejects its input must leave the old value alone. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "chainkit/common/format.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/types.hpp"

namespace {

using namespace chainkit;
using chainkit::common::Address;

std::string lower(std::string s) {
    // `std::tolower` is undefined for negative values other than EOF, and `char` may be signed,
    // hence the inner cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Built by appending: g++ 12 warns falsely (-Wrestrict) on "\"" + s + "\"".
std::string quote(std::string_view s) {
    std::string q(1, '"');
    q += s;
    q += '"';
    return q;
}

Address parse(const std::string& text) {
    Address a;
    // An `Error` converts to true when there is one. `ASSERT_FALSE` can't be used here, as it
    // needs a function returning void.
    EXPECT_FALSE(a.UnmarshalText(text)) << text;
    return a;
}

TEST(Address, PublishedChecksums) {
    // The examples published with EIP-55: mixed case, all caps and all lower.
    for (const std::string want : {
             "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
             "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
             "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
             "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
             "0x52908400098527886E0F7030069857D2E4169EE7",
             "0xde709f2102306220921060314715629080e2fb77",
             "0x27b1fdb04752bbc536007a920d24acb045561c26",
         }) {
        SCOPED_TRACE(want);
        // Decoding either case gives the same bytes: the casing is not verified.
        const Address a = parse(want);
        EXPECT_EQ(parse(lower(want)), a);
        EXPECT_EQ(a.Hex(), want);
        EXPECT_EQ(a.String(), want);
        std::string appended = "k=";
        a.AppendString(appended);
        // The text already in the string must survive: the casing is done in place, on the
        // appended part alone.
        EXPECT_EQ(appended, "k=" + want);
        EXPECT_EQ(fmt::format("{}", a), want);
        EXPECT_EQ(fmt::format("{:s}", a), want);
        EXPECT_EQ(fmt::format("{:q}", a), quote(want));
        // The machine forms are never checksum-cased.
        EXPECT_EQ(a.MarshalText().first, lower(want));
        EXPECT_FALSE(a.MarshalText().second);
        EXPECT_EQ(fmt::format("{:#x}", a), lower(want));
    }
}

TEST(Address, ZeroHasNoLettersToCase) {
    const std::string zeros = "0x" + std::string(40, '0');
    EXPECT_EQ(Address{}.Hex(), zeros);
    EXPECT_EQ(Address{}.MarshalText().first, zeros);
}

TEST(Address, Decoders) {
    const std::string ok = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
    // A non-zero start value, so that a decoder which clears or partly writes the address is
    // caught.
    const Address before = parse(ok);
    const struct {
        std::string in;
        bool json;
        std::string err;
    } cases[] = {
        // the type name differs between the text and the JSON path
        {"0x" + std::string(38, 'a'), false, "hex string has length 38, want 40 for Address"},
        {quote("0x" + std::string(38, 'a')), true,
         "hex string has length 38, want 40 for common.Address"},
        {"12", true, "json: cannot unmarshal non-string into value of type common.Address"},
        {quote(ok.substr(2)), true,
         "json: cannot unmarshal hex string without 0x prefix into value of type common.Address"},
        {"0x" + std::string(39, 'a') + "g", false, "invalid hex string"},
        {"0x" + std::string(39, 'a'), false, "hex string of odd length"},
    };
    for (const auto& [in, json, err] : cases) {
        SCOPED_TRACE(in);
        Address a = before;
        const Error e = json ? a.UnmarshalJSON(in) : a.UnmarshalText(in);
        EXPECT_EQ(e.message(), err);
        EXPECT_EQ(a, before) << "a failed decode changed the address";
    }
    // The JSON fast path's last block overlaps the one before it.
    for (std::size_t i = 2; i < ok.size(); ++i) {
        std::string in = quote(ok);
        // `quote` puts one character in front, so `in[1 + i]` is `ok[i]`. Starting at 2 skips
        // "0x", and each of the 40 digits is made bad in turn.
        in[1 + i] = 'g';
        SCOPED_TRACE(in);
        Address a = before;
        EXPECT_EQ(a.UnmarshalJSON(in).message(),
                  "json: cannot unmarshal invalid hex string into value of type common.Address");
        EXPECT_EQ(a, before);
    }
    Address a;
    EXPECT_FALSE(a.UnmarshalJSON(quote(lower(ok))));
    EXPECT_EQ(a, before);
    EXPECT_EQ(a.UnmarshalText(ok.substr(2)), hexutil::ErrMissingPrefix);
}

}  // namespace
