// Hash and Address literals, compiled once per CASE by compile_cases.cmake:
// good text compiles (0), and each bad text fails, naming the check that
// refused it.
#include "chainkit/common/types.hpp"

using namespace chainkit::common::literals;

#if CASE == 0
constexpr auto h = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_hash;
constexpr auto a = "0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"_address;
#elif CASE == 1  // one digit short
constexpr auto h = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1"_hash;
#elif CASE == 2  // no prefix, though the length would fit
constexpr auto h = "00000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_hash;
#elif CASE == 3  // a letter that is no hex digit
constexpr auto h = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g"_hash;
#elif CASE == 4  // a hash's text for an address
constexpr auto a = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_address;
#elif CASE == 5  // a dash among the digits
constexpr auto a = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe-"_address;
#endif
