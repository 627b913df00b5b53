#include "chainkit/common/bytes.hpp"

#include <array>

#include "chainkit/common/detail/bytes.hpp"
#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"

namespace chainkit::common {

std::vector<std::uint8_t> Hex2Bytes(std::string_view str) {
    // A stack chunk at a time into storage reserved once, so that each byte
    // is written once: a vector sized up front would be zero-filled first.
    std::vector<std::uint8_t> out;
    out.reserve(str.size() / 2);
    std::array<std::uint8_t, detail::hex2BytesChunk> chunk;
    for (;;) {
        const std::string_view part = str.substr(0, 2 * chunk.size());
        // Lenient by design: whatever stopped the decoding, keep what came before.
        const std::size_t n = hexutil::decodePairs(part, chunk).first;
        out.insert(out.end(), chunk.data(), chunk.data() + n);
        if (n != part.size() / 2 || part.size() == str.size()) return out;
        str.remove_prefix(part.size());
    }
}

}  // namespace chainkit::common
