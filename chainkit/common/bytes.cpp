#include "chainkit/common/bytes.hpp"

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"

namespace chainkit::common {

std::vector<std::uint8_t> Hex2Bytes(std::string_view str) {
    std::vector<std::uint8_t> out(str.size() / 2);
    // Lenient by design: whatever stopped the decoding, keep what came before.
    out.resize(hexutil::decodePairs(str, out).first);
    return out;
}

}  // namespace chainkit::common
