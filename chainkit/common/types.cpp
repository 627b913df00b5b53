#include "chainkit/common/types.hpp"

#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"
#include "platform/keccak/keccak.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::common {

// ---- Hash -------------------------------------------------------------------

std::string Hash::Hex() const {
    return hexutil::Encode(bytes);
}
std::string Hash::String() const {
    return Hex();
}

std::string Hash::TerminalString() const {
    std::string s(14, '.');
    char* out = print::hexLower(std::span(bytes).first<3>(), s.data());
    print::hexLower(std::span(bytes).last<3>(), out + 2);
    return s;
}

std::pair<std::string, Error> Hash::MarshalText() const {
    return {Hex(), {}};
}

Error Hash::UnmarshalText(std::string_view input) {
    return hexutil::UnmarshalFixedText("Hash", input, bytes);
}

Error Hash::UnmarshalJSON(std::string_view input) {
    return hexutil::UnmarshalFixedJSON(hashT, input, bytes);
}

// ---- Address ----------------------------------------------------------------

std::string Address::hex() const {
    return hexutil::Encode(bytes);
}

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
std::pair<std::string, Error> Address::MarshalText() const {
    return {hex(), {}};
}

Error Address::UnmarshalText(std::string_view input) {
    return hexutil::UnmarshalFixedText("Address", input, bytes);
}

Error Address::UnmarshalJSON(std::string_view input) {
    return hexutil::UnmarshalFixedJSON(addressT, input, bytes);
}

}  // namespace chainkit::common
