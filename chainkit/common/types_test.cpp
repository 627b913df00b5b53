/*
 * Checks how a Hash is read from JSON and plain text and how it is written back. The tests share
 * one 64-digit string and the value that want() builds from it without using the decoder under
 * test. Failure cases compare exact messages and check that the target hash is unchanged; the last
 * test feeds written text back through UnmarshalText.
 */
#include "chainkit/common/types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "chainkit/common/hexutil/hexutil.hpp"

namespace {

using namespace chainkit;
using chainkit::common::Hash;

const std::string digits = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

Hash want() {
    Hash h;
    // Two digits make a byte: i = 1 reads "11" at offset 2, and i = 31 reads "78" at offset 62.
    for (std::size_t i = 0; i < 32; ++i)
        h[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    return h;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Hash, UnmarshalJSONAcceptsEitherCase) {
    // Digit case and prefix case vary separately: upper() is applied to the digits alone, so the
    // "0x" before them stays lowercase.
    for (const std::string& in :
         {"\"0x" + digits + "\"", "\"0x" + upper(digits) + "\"", "\"0X" + digits + "\""}) {
        SCOPED_TRACE(in);
        Hash h;
        EXPECT_FALSE(h.UnmarshalJSON(in));
        EXPECT_EQ(h, want());
    }
}

TEST(Hash, UnmarshalJSONErrors) {
    const struct {
        std::string in;
        std::string err;
        bool typeError;
    } cases[] = {
        {"\"0x" + digits.substr(2) + "\"", "hex string has length 62, want 64 for common.Hash",
         false},
        {"\"0x" + digits + "00\"", "hex string has length 66, want 64 for common.Hash", false},
        {"\"\"", "hex string has length 0, want 64 for common.Hash", false},
        {"\"0x\"", "hex string has length 0, want 64 for common.Hash", false},
        {"\"0x" + digits.substr(1) + "\"",
         "json: cannot unmarshal hex string of odd length into value of type common.Hash", true},
        {"\"0x" + digits.substr(0, 63) + "g\"",
         "json: cannot unmarshal invalid hex string into value of type common.Hash", true},
        {"\"0x" + std::string(62, 'z') + "\"", "hex string has length 62, want 64 for common.Hash",
         false},
        {"12", "json: cannot unmarshal non-string into value of type common.Hash", true},
        {"null", "json: cannot unmarshal non-string into value of type common.Hash", true},
        {"\"\\u0030x" + digits + "\"",
         "json: cannot unmarshal hex string without 0x prefix into value of type common.Hash",
         true},
    };
    for (const auto& [in, err, typeError] : cases) {
        SCOPED_TRACE(in);
        // Starts from a nonzero value, so a decoder that cleared its target on failure would be
        // noticed.
        Hash h = want();
        const Error e = h.UnmarshalJSON(in);
        EXPECT_EQ(e.message(), err);
        EXPECT_EQ(e.as<json::UnmarshalTypeError>() != nullptr, typeError);
        EXPECT_EQ(h, want()) << "a failed decode changed the hash";
    }
}

// The fast path for a well-formed hash reads the digits in overlapping
// blocks: a bad character in any place, next to the digit ranges or with the
// high bit set, must still fall to the exact error and leave the hash as it was.
TEST(Hash, UnmarshalJSONFindsABadDigitAnywhere) {
    for (std::size_t i = 0; i < digits.size(); ++i) {
        for (const char bad : {'g', 'G', '/', ':', '@', '`', '\x80', '\xc6'}) {
            std::string in = "\"0x" + digits + "\"";
            // The quote and "0x" take three characters, so i = 0 hits index 3 and i = 63 hits
            // index 66, just before the closing quote. '\xc6' is 'F' with the high bit set, which
            // a decoder that masked that bit would accept.
            in[3 + i] = bad;
            SCOPED_TRACE(in);
            Hash h = want();
            EXPECT_EQ(h.UnmarshalJSON(in).message(),
                      "json: cannot unmarshal invalid hex string into value of type common.Hash");
            EXPECT_EQ(h, want());
        }
    }
}

TEST(Hash, UnmarshalTextNamesHash) {
    Hash h;
    EXPECT_EQ(h.UnmarshalText("0x1234").message(), "hex string has length 4, want 64 for Hash");
    // Compared with the shared error value itself, so this failure carries no type name, unlike
    // the length error above.
    EXPECT_EQ(h.UnmarshalText("1234"), hexutil::ErrMissingPrefix);
    EXPECT_FALSE(h.UnmarshalText("0x" + digits));
    EXPECT_EQ(h, want());
}

TEST(Hash, TextForms) {
    Hash counting;
    for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
    const struct {
        Hash h;
        std::string hex, terminal;
    } cases[] = {
        {Hash{}, "0x" + std::string(64, '0'), "000000..000000"},
        // byte order: first byte first, high nibble first
        {counting, "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "000102..1d1e1f"},
        {want(), "0x" + digits, "001122..5a6978"},
    };
    for (const auto& [h, hex, terminal] : cases) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(h.Hex(), hex);
        EXPECT_EQ(h.String(), hex);
        EXPECT_EQ(h.TerminalString(), terminal);
        // Text already in the string shows that AppendString adds to it and does not overwrite it.
        std::string appended = "k=";
        h.AppendString(appended);
        EXPECT_EQ(appended, "k=" + hex);
        const auto [text, err] = h.MarshalText();
        EXPECT_EQ(text, hex);
        EXPECT_FALSE(err);
        // What is written reads back.
        Hash back;
        EXPECT_FALSE(back.UnmarshalText(text));
        EXPECT_EQ(back, h);
    }
}

}  // namespace
