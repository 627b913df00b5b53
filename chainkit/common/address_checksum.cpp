#include "chainkit/common/types.hpp"
#include "platform/keccak/keccak.hpp"

// The EIP-55 text forms, apart from the rest of the types: they alone need
// Keccak, and a program that only decodes hashes (calldata-test) then links
// none of the hash library, whose static start-up runs iostream and locale
// set-up.

namespace chainkit::common {

namespace {

/// "0x" and the 40 lowercase digits at `p`, cased by the checksum in place.
void checksum(char* p) {
    // The digits alone are hashed, as ASCII; one Keccak block.
    const Keccak256Digest d = Keccak256(std::string_view(p + 2, 2 * AddressLength));
    // Digit k is upper-cased when it is a letter and the digest's k-th nibble
    // is 8 or more, i.e. has its top bit set: bit 7 of byte k/2 for even k, bit
    // 3 for odd k. Without branches: the outcome is random, so a branch would
    // be mispredicted half the time.
    const auto upper = [](char& c, unsigned bit) {
        c = static_cast<char>(c - (static_cast<unsigned>(c > '9') & bit) * ('a' - 'A'));
    };
    for (std::size_t i = 0; i < AddressLength; ++i) {
        upper(p[2 + 2 * i], d[i] >> 7);
        upper(p[3 + 2 * i], d[i] >> 3 & 1);
    }
}

}  // namespace

std::string Address::checksumHex() const {
    std::string s = hex();
    checksum(s.data());
    return s;
}

void Address::AppendString(std::string& out) const {
    checksum(detail::appendHex(out, bytes));
}

std::string Address::Hex() const {
    return checksumHex();
}
std::string Address::String() const {
    return checksumHex();
}

}  // namespace chainkit::common
