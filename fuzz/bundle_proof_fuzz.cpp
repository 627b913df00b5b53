// Arbitrary bytes decoded as a bundle proof; whatever decodes must assemble
// its calldata without reading out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/types/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rollup::message::VarnexBundleProof p;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (rollup::message::Unmarshal(in, p)) return 0;
    const auto [calldata, err] = p.Proof();
    if (err) {
        if (!calldata.empty()) std::abort();
        return 0;
    }
    if (calldata.size() != 384 + p.EvmProof->Proof.size()) std::abort();
    return 0;
}
