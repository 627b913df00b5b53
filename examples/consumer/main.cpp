// Decodes a Hash and a small bundle proof through the public headers and the
// libraries and prints what came out, so that the test sees the packages
// work, not only link.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "chainkit/common/format.hpp"
#include "chainkit/common/types.hpp"
#include "chainkit/common/types/message/message.hpp"

int main() {
    chainkit::common::Hash h;
    if (const chainkit::Error err = h.UnmarshalJSON(
            "\"0x00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\"")) {
        std::fprintf(stderr, "consumer: %s\n", err.message().c_str());
        return 1;
    }
    std::printf("%s\n", fmt::format("{:x}", h).c_str());

    // 384 bytes of instances (512 base64 characters) and a 3-byte proof.
    std::string doc = R"({"proof":{"proof":"AQID","instances":")";
    doc.append(512, 'A').append(R"("}})");
    rollup::message::VarnexBundleProof p;
    if (const chainkit::Error err = rollup::message::Unmarshal(doc, p)) {
        std::fprintf(stderr, "consumer: %s\n", err.message().c_str());
        return 1;
    }
    const auto [calldata, err] = p.Proof();
    if (err) {
        std::fprintf(stderr, "consumer: %s\n", err.message().c_str());
        return 1;
    }
    std::printf("%zu %02x%02x%02x\n", calldata.size(), calldata[384], calldata[385], calldata[386]);
    return 0;
}
