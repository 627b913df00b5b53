// Hash and Address as C++ value types: construction from bytes, parsing,
// literals, order, hashing, and their use as container keys and stream
// operands.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "chainkit/common/hexutil/hexutil.hpp"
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

// Any contiguous range of byte-sized values, and nothing else.
static_assert(chainkit::common::detail::ByteRange<std::vector<std::byte>>);
static_assert(chainkit::common::detail::ByteRange<std::string>);
static_assert(chainkit::common::detail::ByteRange<std::span<const std::uint8_t>>);
static_assert(!chainkit::common::detail::ByteRange<std::vector<int>>);
static_assert(!chainkit::common::detail::ByteRange<std::vector<bool>>);
static_assert(!chainkit::common::detail::ByteRange<std::array<bool, 32>>);

static_assert(Hash().IsZero() && Address().IsZero());
static_assert(!"0x0000000000000000000000000000000000000000000000000000000000000001"_hash.IsZero());
static_assert(!"0x8000000000000000000000000000000000000000"_address.IsZero());

/// The bytes at an exact-size heap copy, so that ASan sees a read past them.
struct HeapBytes {
    explicit HeapBytes(std::size_t size) : p(new std::uint8_t[size]), n(size) {
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    std::span<const std::uint8_t> span() const { return {p.get(), n}; }
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t n;
};

/// T::FromBytes of n bytes: T's bytes for its own length, else the zero value
/// and the length error naming `name`.
template <class T>
void expectFromBytes(std::size_t n, const char* name) {
    const HeapBytes in(n);
    const auto [v, err] = T::FromBytes(in.span());
    const T zero;
    if (n == zero.bytes.size()) {
        EXPECT_FALSE(err);
        EXPECT_TRUE(std::equal(v.bytes.begin(), v.bytes.end(), in.p.get()));
    } else {
        EXPECT_EQ(err.message(), "byte string has length " + std::to_string(n) + ", want " +
                                     std::to_string(zero.bytes.size()) + " for " + name);
        EXPECT_TRUE(v.IsZero());
    }
}

TEST(FromBytes, ChecksTheLength) {
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{19}, std::size_t{20}, std::size_t{21},
          std::size_t{31}, std::size_t{32}, std::size_t{33}}) {
        SCOPED_TRACE(n);
        expectFromBytes<Hash>(n, "Hash");
        expectFromBytes<Address>(n, "Address");
    }
}

TEST(FromBytes, TakesAnyByteRange) {
    // The same 32 bytes as char, unsigned char and std::byte, owned or viewed.
    const Hash want(counting);
    std::string text(counting.begin(), counting.end());
    std::vector<std::uint8_t> vec(counting.begin(), counting.end());
    std::array<std::byte, 32> arr{};
    for (std::size_t i = 0; i < arr.size(); ++i) arr[i] = std::byte{counting[i]};
    const std::pair<Hash, chainkit::Error> got[] = {
        Hash::FromBytes(text),           Hash::FromBytes(vec),      Hash::FromBytes(arr),
        Hash::FromBytes(std::span(arr)), Hash::FromBytes(counting), Hash::FromBytes(want.bytes)};
    for (std::size_t i = 0; i < std::size(got); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(got[i].second);
        EXPECT_EQ(got[i].first, want);
    }
    const auto [a, err] = Address::FromBytes(std::span(text).first(20));
    EXPECT_FALSE(err);
    EXPECT_EQ(a.MarshalText().first, "0x000102030405060708090a0b0c0d0e0f10111213");
}

/// T::Parse of `in`: the error `err` (empty: none) and the value UnmarshalText
/// gives, or the zero value on error.
template <class T>
void expectParse(const std::string& in, const std::string& err) {
    const auto [v, got] = T::Parse(in);
    EXPECT_EQ(got.message(), err);
    T want;
    if (err.empty()) {
        ASSERT_FALSE(want.UnmarshalText(in));
    }
    EXPECT_EQ(v, want);
}

TEST(Parse, ValueAndErrorTogether) {
    const std::string h = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const std::string a = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
    const struct {
        std::string in;
        std::string hashErr, addressErr;  // empty: parses
    } cases[] = {
        {h, "", "hex string has length 64, want 40 for Address"},
        {a, "hex string has length 40, want 64 for Hash", ""},
        {"0X" + h.substr(2), "", "hex string has length 64, want 40 for Address"},
        {"", "hex string has length 0, want 64 for Hash",
         "hex string has length 0, want 40 for Address"},
        {h.substr(2), "hex string without 0x prefix", "hex string without 0x prefix"},
        {h.substr(0, 65), "hex string of odd length", "hex string of odd length"},
        {h.substr(0, 65) + "g", "invalid hex string",
         "hex string has length 64, want 40 for Address"},
        {a.substr(0, 41) + "z", "hex string has length 40, want 64 for Hash", "invalid hex string"},
    };
    for (const auto& [in, hashErr, addressErr] : cases) {
        SCOPED_TRACE(in);
        expectParse<Hash>(in, hashErr);
        expectParse<Address>(in, addressErr);
    }
    EXPECT_EQ(Hash::Parse(h.substr(2)).second, chainkit::hexutil::ErrMissingPrefix);
    EXPECT_EQ(Address::Parse("0xz").second, chainkit::hexutil::ErrOddLength);
    EXPECT_EQ(Hash::Parse(h).first, Hash(counting));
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
