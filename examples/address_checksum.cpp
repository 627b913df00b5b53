// An address read in any case and written with its EIP-55 checksum casing.
#include <cstdio>

#include "chainkit/common/types.hpp"

int main() {
    chainkit::common::Address a;
    if (const chainkit::Error err = a.UnmarshalText("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed")) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::printf("%s\n", a.Hex().c_str());      // checksummed
    const auto [text, err] = a.MarshalText();  // never fails: lowercase, for JSON
    std::printf("%s\n", text.c_str());

    // A constant is checked while compiling: a bad digit would not build.
    using namespace chainkit::common::literals;
    constexpr auto b = "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359"_address;
    std::printf("%s\n", b.Hex().c_str());
    return 0;
}
