// Decodes a Hash through the installed headers and libraries and prints it
// back, so that the test sees the package work, not only link.
#include <cstdio>

#include "chainkit/common/types.hpp"
#include "platform/print/hex.hpp"

int main() {
    chainkit::common::Hash h;
    const chainkit::Error err = h.UnmarshalJSON(
        "\"0x00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\"");
    if (err) {
        std::fprintf(stderr, "consumer: %s\n", err.message().c_str());
        return 1;
    }
    char text[64];
    chainkit::print::hexLower(h.bytes, text);
    std::printf("%.64s\n", text);
    return 0;
}
