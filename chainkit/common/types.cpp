#include "chainkit/common/types.hpp"

#include "chainkit/common/hexutil/json.hpp"

namespace chainkit::common {

Error Hash::UnmarshalText(std::string_view input) {
    return hexutil::UnmarshalFixedText("Hash", input, bytes);
}

Error Hash::UnmarshalJSON(std::string_view input) {
    return hexutil::UnmarshalFixedJSON(hashT, input, bytes);
}

}  // namespace chainkit::common
