// A Hash or an Address from text or from bytes in one call, value and error
// together, and the zero test.
#include <cstdio>
#include <string_view>
#include <vector>

#include "chainkit/common/types.hpp"

using chainkit::common::Address;
using chainkit::common::Hash;

int main() {
    for (const std::string_view text :
         {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "0x5aaeb6053f3e94c9b9a09f3366"}) {
        const auto [addr, err] = Address::Parse(text);  // the zero address on error
        if (err)
            std::printf("%s\n", err.message().c_str());
        else
            std::printf("%s\n", addr.Hex().c_str());
    }

    const std::vector<unsigned char> digest(32, 0xab);  // any contiguous range of bytes
    const auto [h, err] = Hash::FromBytes(digest);      // its length checked
    if (err) return 1;
    std::printf("%s zero: %d\n", h.TerminalString().c_str(), h.IsZero());
    std::printf("%s\n", Hash::FromBytes(std::string_view("short")).second.message().c_str());
    std::printf("zero: %d\n", Hash{}.IsZero());
    return 0;
}
