// Hash and Address as C++ value types: construction from bytes, literals,
// order, hashing, and their use as container keys and stream operands.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "chainkit/common/ostream.hpp"
#include "chainkit/common/types.hpp"

namespace {

using chainkit::common::Address;
using chainkit::common::Hash;
using namespace chainkit::common::literals;

constexpr std::array<std::uint8_t, 32> counting = [] {
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}();

// A literal spells the bytes first byte first, high digit first (a swapped
// nibble or byte order would give another hash).
static_assert("0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_hash ==
              Hash(counting));
// Either case of digit and of prefix reads the same.
static_assert("0X000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"_hash ==
              Hash(counting));
static_assert("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"_address ==
              "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"_address);
static_assert("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"_address[0] == 0x5a);
static_assert("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"_address[19] == 0xed);
static_assert(Hash() == "0x0000000000000000000000000000000000000000000000000000000000000000"_hash);
// Order is that of the texts: the first byte decides, not a machine word's
// low byte.
static_assert("0x0100000000000000000000000000000000000000000000000000000000000000"_hash >
              "0x00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"_hash);
static_assert("0x0000000000000000000000000000000000000001"_address >
              "0x0000000000000000000000000000000000000000"_address);
static_assert(("0x0000000000000000000000000000000000000002"_address <=>
               "0x0000000000000000000000000000000000000002"_address) == 0);

TEST(Hash, FromBytes) {
    // A span of exactly 32 bytes out of a longer buffer: the bytes taken are
    // the ones at the span, not the buffer's start.
    std::vector<std::uint8_t> buf(40);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(0xa0 + i);
    const Hash h{std::span(buf).subspan<4, 32>()};
    EXPECT_EQ(h[0], 0xa4);
    EXPECT_EQ(h[31], 0xc3);
    const Address a{std::span(buf).first<20>()};
    EXPECT_EQ(a.MarshalText().first.substr(0, 6), "0xa0a1");
    EXPECT_EQ(a[19], 0xb3);
}

TEST(Literals, MatchTheRuntimeDecoder) {
    // Each text decoded at run time gives the literal's bytes.
    constexpr Hash h = "0xDEADbeef00112233445566778899aabbccddeeff0123456789abcdef01234567"_hash;
    Hash run;
    ASSERT_FALSE(
        run.UnmarshalText("0xDEADbeef00112233445566778899aabbccddeeff0123456789abcdef01234567"));
    EXPECT_EQ(run, h);
    constexpr Address a = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"_address;
    Address arun;
    ASSERT_FALSE(arun.UnmarshalText("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"));
    EXPECT_EQ(arun, a);
    EXPECT_EQ(a.Hex(), "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");
}

TEST(Hash, MapKeysInTextOrder) {
    const std::vector<std::pair<Hash, int>> entries = {
        {"0xff00000000000000000000000000000000000000000000000000000000000000"_hash, 3},
        {"0x00000000000000000000000000000000000000000000000000000000000000ff"_hash, 1},
        {"0x0100000000000000000000000000000000000000000000000000000000000000"_hash, 2},
        {"0x0000000000000000000000000000000000000000000000000000000000000000"_hash, 0},
    };
    std::map<Hash, int> m(entries.begin(), entries.end());
    ASSERT_EQ(m.size(), 4u);  // no two keys taken for equal
    int want = 0;
    for (const auto& [key, value] : m) {
        SCOPED_TRACE(key.Hex());
        EXPECT_EQ(value, want++);  // iteration follows the hex texts
    }
    EXPECT_EQ(m.at("0x0100000000000000000000000000000000000000000000000000000000000000"_hash), 2);
}

TEST(Address, UnorderedMapKeys) {
    // Keys that differ only in the last byte, or only in the first: a hash
    // over part of the bytes would merge them into one bucket chain, an
    // equality over part of them into one key.
    const struct {
        Address key;
        int value;
    } cases[] = {
        {"0x0000000000000000000000000000000000000000"_address, 0},
        {"0x0000000000000000000000000000000000000001"_address, 1},
        {"0x0100000000000000000000000000000000000000"_address, 2},
        {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"_address, 3},
    };
    std::unordered_map<Address, int> m;
    for (const auto& [key, value] : cases) m.emplace(key, value);
    ASSERT_EQ(m.size(), std::size(cases));
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key.Hex());
        const Address copy = key;
        EXPECT_EQ(m.at(copy), value);
        EXPECT_EQ(std::hash<Address>{}(copy), std::hash<Address>{}(key));
    }
    EXPECT_NE(std::hash<Address>{}(cases[0].key), std::hash<Address>{}(cases[1].key));
    EXPECT_NE(std::hash<Address>{}(cases[0].key), std::hash<Address>{}(cases[2].key));

    std::unordered_map<Hash, int> hm;
    hm[Hash(counting)] = 7;
    EXPECT_EQ(hm.count(Hash(counting)), 1u);
    EXPECT_EQ(hm.count(Hash()), 0u);
}

TEST(Ostream, PrintsTheStringText) {
    const struct {
        std::string got, want;
    } cases[] = {
        // Hash: "0x" and lowercase digits.
        {(std::ostringstream() << Hash(counting)).str(),
         "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        // Address: the checksummed form, not MarshalText's lowercase one.
        {(std::ostringstream() << "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"_address).str(),
         "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
    };
    for (const auto& [got, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
