// The message component: a bundle proof document decoded into its calldata.
#include <cstdio>
#include <string>

#include "chainkit/common/types/message/message.hpp"

int main() {
    std::string doc = R"({"proof":{"proof":"AQID","instances":")";
    doc.append(512, 'A').append(R"("}})");
    rollup::message::VarnexBundleProof p;
    if (rollup::message::Unmarshal(doc, p)) return 1;
    const auto [calldata, err] = p.Proof();
    if (err) return 1;
    std::printf("%zu\n", calldata.size());
    return 0;
}
