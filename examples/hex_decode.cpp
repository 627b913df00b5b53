// Decoding 0x-hex text, and telling its errors apart.
#include <fmt/format.h>

#include <string_view>

#include "chainkit/common/hexutil/json.hpp"  // Bytes, Uint64, ...; the decode errors

namespace hexutil = chainkit::hexutil;

int main() {
    for (const std::string_view text : {"0x00ff10", "0xabc", "00ff", "0xzz"}) {
        hexutil::Bytes b;
        if (const chainkit::Error err = b.UnmarshalText(text)) {
            // Decoders return the package's own error values: compare them.
            const bool odd = err == hexutil::ErrOddLength;
            fmt::print("{}: {}{}\n", text, err.message(), odd ? " (odd)" : "");
            continue;
        }
        fmt::print("{}: {} bytes, {}\n", text, b.bytes.size(), b.String());
    }

    // From JSON, a decode error comes back as a JSON type error naming the type.
    hexutil::Uint64 n;
    if (const chainkit::Error err = n.UnmarshalJSON(R"("0x0123")")) {
        fmt::print("{}\n", err.message());
    }
    if (const chainkit::Error err = n.UnmarshalJSON(R"("0x2a")"); !err) {
        fmt::print("{}\n", n.value);
    }
    return 0;
}
