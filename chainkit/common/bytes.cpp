#include "chainkit/common/bytes.hpp"

#include "chainkit/common/hexutil/hexutil.hpp"

namespace chainkit::common {

std::vector<std::uint8_t> Hex2Bytes(std::string_view str) {
    std::vector<std::uint8_t> out(str.size() / 2);
    std::size_t n = 0;
    for (; n < out.size(); ++n) {
        const std::uint8_t hi = hexutil::decodeNibble(str[2 * n]);
        const std::uint8_t lo = hexutil::decodeNibble(str[2 * n + 1]);
        if ((hi | lo) > 0xf) break;  // either is badNibble
        out[n] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    out.resize(n);
    return out;
}

}  // namespace chainkit::common
