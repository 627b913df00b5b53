// Arbitrary bytes decoded as a bundle proof; whatever decodes must assemble
// its calldata without reading out of bounds, and must survive a round trip
// through the writer: written, read back as an equal record, written again
// as the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/types/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void roundTrip(const rollup::message::VarnexBundleProof& p) {
    const auto [once, err] = rollup::message::Marshal(p);
    if (err) std::abort();
    // An exact-size copy, so that an over-read of the written text shows.
    const std::unique_ptr<char[]> buf(new char[once.size()]);
    once.copy(buf.get(), once.size());
    rollup::message::VarnexBundleProof back;
    if (rollup::message::Unmarshal({buf.get(), once.size()}, back)) std::abort();
    if (!equal(back, p)) std::abort();
    if (rollup::message::Marshal(back).first != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rollup::message::VarnexBundleProof p;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (rollup::message::Unmarshal(in, p)) return 0;
    roundTrip(p);
    const auto [calldata, err] = p.Proof();
    if (err) {
        if (!calldata.empty()) std::abort();
        return 0;
    }
    if (calldata.size() != 384 + p.EvmProof->Proof.size()) std::abort();
    return 0;
}
