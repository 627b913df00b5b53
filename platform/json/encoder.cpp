/*
 * Holds the writer's depth error and encodes base64 straight into the output string.
 */
#include "platform/json/encoder.hpp"

namespace chainkit::json {
static_assert(maxDepth == 10000, "the message names the limit");
constinit const FixedError ErrMaxDepth{"json: value nested deeper than 10000 levels"};

void Encoder::putBase64(std::span<const std::uint8_t> bytes) {
    const std::size_t at = out_.size();
    // Two extra for the quotes: 4 bytes add 8 + 2 = 10 characters.
    out_.resize(at + 2 + EncodedBase64Size(bytes.size()));
    char* p = out_.data() + at;
    *p = '"';
    *EncodeBase64To(bytes, p + 1) = '"';
}

}  // namespace chainkit::json
