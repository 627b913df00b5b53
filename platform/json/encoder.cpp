#include "platform/json/encoder.hpp"

namespace chainkit::json {
namespace {
constinit const FixedError errMaxDepth{"json: value nested deeper than 10000 levels"};
static_assert(maxDepth == 10000, "the message names the limit");
}  // namespace

constinit const Error ErrMaxDepth = Error::shared(errMaxDepth);

void Encoder::putBase64(std::span<const std::uint8_t> bytes) {
    const std::size_t at = out_.size();
    out_.resize(at + 2 + EncodedBase64Size(bytes.size()));
    char* p = out_.data() + at;
    *p = '"';
    *EncodeBase64To(bytes, p + 1) = '"';
}

}  // namespace chainkit::json
