/*
 * Assembles the verifier calldata of a bundle proof record, and compares, reads and writes such
 * records. Calldata makes the checks and returns views into the record; Proof copies those views
 * into one buffer and passes on the same refusal, so the two agree on which records have calldata.
 */
#include "common/types/message/message.hpp"

#include <string>

#include "common/types/message/records.hpp"
#include "platform/json/marshal.hpp"
#include "platform/json/unmarshal.hpp"

namespace rollup::message {
namespace {

template <class T>
bool sameRef(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
    // Two present values compare by content; otherwise the result is true only when both are null,
    // so null never equals present.
    return a && b ? *a == *b : !a && !b;
}

}  // namespace

constinit const chainkit::FixedError ErrNoEvmProof{"bundle proof has no evm proof"};

std::pair<CalldataPieces, chainkit::Error> VarnexBundleProof::Calldata() const {
    if (!EvmProof) return chainkit::Fail{ErrNoEvmProof};
    const auto& instances = EvmProof->Instances;
    // Must come before first(), which is undefined on a span shorter than the count: 383 bytes are
    // refused, 384 pass.
    if (instances.size() < calldataInstanceBytes) {
        return chainkit::Fail{
            chainkit::NewError("bundle proof instances hold " + std::to_string(instances.size()) +
                               " bytes, want at least " + std::to_string(calldataInstanceBytes))};
    }
    return chainkit::Ok(CalldataPieces{
        std::span(instances).first(calldataInstanceBytes),
        EvmProof->Proof,
    });
}

std::pair<std::vector<std::uint8_t>, chainkit::Error> VarnexBundleProof::Proof() const {
    const auto [pieces, err] = Calldata();
    if (err) return chainkit::Fail{err};
    std::vector<std::uint8_t> out;
    // Reserves 384 plus the proof's length up front, so neither insert has to reallocate.
    out.reserve(pieces.size());
    out.insert(out.end(), pieces.instances.begin(), pieces.instances.end());
    out.insert(out.end(), pieces.proof.begin(), pieces.proof.end());
    return chainkit::Ok(std::move(out));
}

bool equal(const VarnexBundleProof& a, const VarnexBundleProof& b) {
    return sameRef(a.MetaData.BundleInfo, b.MetaData.BundleInfo) &&
           a.MetaData.BunndlePIHash == b.MetaData.BunndlePIHash &&
           sameRef(a.EvmProof, b.EvmProof) && a.Vk == b.Vk && a.GitVersion == b.GitVersion;
}

chainkit::Error Unmarshal(std::string_view data, VarnexBundleProof& p) {
    return chainkit::json::Unmarshal(data, p);
}

std::pair<std::string, chainkit::Error> Marshal(const VarnexBundleProof& p) {
    return chainkit::json::Marshal(p);
}

}  // namespace rollup::message
