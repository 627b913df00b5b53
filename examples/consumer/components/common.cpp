// The common component: a Hash parsed, printed and decoded from hex.
#include <cstdio>

#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"
#include "chainkit/version.hpp"

int main() {
    const auto [h, err] = chainkit::common::Hash::Parse(
        "0x00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978");
    if (err) return 1;
    chainkit::hexutil::Bytes b;
    if (b.UnmarshalText("0x0102ff")) return 1;
    std::printf("%s %zu %s\n", h.Hex().c_str(), b.bytes.size(), CHAINKIT_VERSION_STRING);
    return 0;
}
