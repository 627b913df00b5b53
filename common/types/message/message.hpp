// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The records that carry one bundle proof of the Varnex proof system, made
/// for an EVM verifier contract, and the calldata assembled from them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chainkit/common/types.hpp"
#include "chainkit/platform/error/error.hpp"

namespace rollup::message {

/// The bundle's chain facts.
struct CHAINKIT_API VarnexBundleInfo {
    /// The chain the bundle belongs to ("chain_id").
    std::uint64_t ChainID{};
    /// The state roots before and after the bundle, and the withdraw root.
    ///@{
    chainkit::common::Hash PrevStateRoot, PostStateRoot, WithdrawRoot;
    ///@}
    /// Batches in the bundle.
    std::uint32_t NumBatches{};
    /// The last batch hash before the bundle, the bundle's last one, and the message
    /// queue hash.
    ///@{
    chainkit::common::Hash PrevBatchHash, BatchHash, MsgQueueHash;
    ///@}

    /// Equal when every field is.
    friend bool operator==(const VarnexBundleInfo&, const VarnexBundleInfo&) = default;
};

/// The proof in the form the EVM verifier takes.
struct CHAINKIT_API VarnexEvmProof {
    /// The proof bytes ("proof").
    std::vector<std::uint8_t> Proof;
    std::vector<std::uint8_t> Instances;  ///< 32-byte words of public instances

    /// Equal when both byte strings are.
    friend bool operator==(const VarnexEvmProof&, const VarnexEvmProof&) = default;
};

/// Bytes of the instances that go into the calldata: their first 12 words.
inline constexpr std::size_t calldataInstanceBytes = 384;

/// The verifier calldata as the two byte ranges it is made of, in order: a
/// view of the record's own bytes, valid while the record is unchanged.
struct CHAINKIT_API CalldataPieces {
    std::span<const std::uint8_t> instances;  ///< the first 384 bytes of Instances
    std::span<const std::uint8_t> proof;      ///< all of Proof

    /// Bytes of the calldata: both pieces together.
    constexpr std::size_t size() const noexcept { return instances.size() + proof.size(); }
};

/// Refused by `Proof` for a record without an EVM proof.
CHAINKIT_API extern const chainkit::FixedError ErrNoEvmProof;  ///< "bundle proof has no evm proof"

/// One bundle proof: its metadata, the EVM proof, the verifying key and the
/// prover's version; `Unmarshal` and `Marshal` read and write its JSON document.
struct CHAINKIT_API VarnexBundleProof {
    /// The bundle facts ("bundle_info") and the hash of its public inputs
    /// ("bundle_pi_hash"); "metadata" in JSON.
    struct {
        std::unique_ptr<VarnexBundleInfo> BundleInfo;
        chainkit::common::Hash BunndlePIHash;
    } MetaData;
    /// The proof for the EVM verifier ("proof"); absent when the document has none or null.
    std::unique_ptr<VarnexEvmProof> EvmProof;
    /// The verifying key ("vk"), left out of JSON when empty.
    std::vector<std::uint8_t> Vk;
    /// The prover's version ("git_version"), left out of JSON when empty.
    std::string GitVersion;

    /// The verifier calldata: the first 384 bytes of EvmProof->Instances, then EvmProof->Proof,
    /// in one allocation of exactly 384 + n bytes. An error value (saying which) when EvmProof is
    /// absent or Instances holds fewer than 384 bytes; never reads out of bounds.
    [[nodiscard]] std::pair<std::vector<std::uint8_t>, chainkit::Error> Proof() const;

    /// What `Proof` would return, without assembling it: the two pieces to be
    /// written one after the other, and the same error for a record without
    /// calldata. Nothing is allocated on success.
    [[nodiscard]] std::pair<CalldataPieces, chainkit::Error> Calldata() const;
};

/// Deep equality: references compare by what they refer to (two absent ones
/// are equal).
CHAINKIT_API bool equal(const VarnexBundleProof& a, const VarnexBundleProof& b);

/// Decodes one bundle proof JSON document into `p`, which should be in its zero state.
CHAINKIT_API chainkit::Error Unmarshal(std::string_view data, VarnexBundleProof& p);

/// The compact JSON document of `p`, keys in declaration order, "vk" and
/// "git_version" left out when empty; `Unmarshal` reads it back as an equal
/// record. The records' text forms never fail, so the error is always empty.
[[nodiscard]] CHAINKIT_API std::pair<std::string, chainkit::Error> Marshal(
    const VarnexBundleProof& p);

}  // namespace rollup::message
