#include "chainkit/common/types.hpp"
#include "platform/keccak/keccak.hpp"

// The EIP-55 text forms, apart from the rest of the types: they alone need
// Keccak, and a program that only decodes hashes (calldata-test) then links
// none of the hash library, whose static start-up runs iostream and locale
// set-up.

namespace chainkit::common {

std::string Address::checksumHex() const {
    std::string s = hex();
    // The digits alone are hashed, as ASCII; one Keccak block.
    const Keccak256Digest d = Keccak256(std::string_view(s).substr(2));
    // Digit k is upper-cased when it is a letter and the digest's k-th nibble
    // is 8 or more, i.e. has its top bit set: bit 7 of byte k/2 for even k, bit
    // 3 for odd k. Without branches: the outcome is random, so a branch would
    // be mispredicted half the time.
    const auto upper = [](char& c, unsigned bit) {
        c = static_cast<char>(c - (static_cast<unsigned>(c > '9') & bit) * ('a' - 'A'));
    };
    for (std::size_t i = 0; i < AddressLength; ++i) {
        upper(s[2 + 2 * i], d[i] >> 7);
        upper(s[3 + 2 * i], d[i] >> 3 & 1);
    }
    return s;
}

std::string Address::Hex() const {
    return checksumHex();
}
std::string Address::String() const {
    return checksumHex();
}

}  // namespace chainkit::common
