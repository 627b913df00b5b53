#include "chainkit/common/types.hpp"

#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"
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
    return Ok(Hex());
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

std::pair<std::string, Error> Address::MarshalText() const {
    return Ok(hex());
}

Error Address::UnmarshalText(std::string_view input) {
    return hexutil::UnmarshalFixedText("Address", input, bytes);
}

Error Address::UnmarshalJSON(std::string_view input) {
    return hexutil::UnmarshalFixedJSON(addressT, input, bytes);
}

}  // namespace chainkit::common
