// Hash and Address literals (compile_cases.sh): good text compiles (case 0),
// and each bad text fails, naming the check that refused it; so do bytes
// taken from a string literal.
#include "chainkit/common/types.hpp"

using namespace chainkit::common::literals;

#if CASE(0)
[[maybe_unused]] const auto h0 =
    chainkit::common::Hash::FromBytes(std::string_view("0123456789abcdef0123456789abcdef"));
[[maybe_unused]] constexpr auto h =
    "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_hash;
[[maybe_unused]] constexpr auto a = "0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"_address;
#endif
#if CASE(1)  // one digit short
[[maybe_unused]] constexpr auto h1 =
    "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1"_hash;
#endif
#if CASE(2)  // no prefix, though the length would fit
[[maybe_unused]] constexpr auto h2 =
    "00000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_hash;
#endif
#if CASE(3)  // a letter that is no hex digit
[[maybe_unused]] constexpr auto h3 =
    "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g"_hash;
#endif
#if CASE(4)  // a hash's text for an address
[[maybe_unused]] constexpr auto a4 =
    "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_address;
#endif
#if CASE(5)  // a dash among the digits
[[maybe_unused]] constexpr auto a5 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe-"_address;
#endif
#if CASE(6)  // bytes from a string literal, whose size counts its NUL
[[maybe_unused]] const auto h6 =
    chainkit::common::Hash::FromBytes("0123456789abcdef0123456789abcdef");
#endif
#if CASE(7)  // the same for an Address
[[maybe_unused]] const auto a7 = chainkit::common::Address::FromBytes(u8"0123456789abcdefghij");
#endif
