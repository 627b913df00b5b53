#pragma once

/// The JSON form of the bundle proof records: one field table per record.

#include <tuple>

#include "common/types/message/message.hpp"
#include "platform/json/record.hpp"

namespace rollup::message {
using VarnexBundleMeta = decltype(VarnexBundleProof::MetaData);
}

template <>
struct chainkit::json::Record<rollup::message::VarnexBundleInfo> {
    using T = rollup::message::VarnexBundleInfo;
    static constexpr std::string_view name = "VarnexBundleInfo";
    static constexpr Type type{"message.VarnexBundleInfo"};
    static constexpr std::tuple fields{
        Field{"ChainID", "chain_id", &T::ChainID},
        Field{"PrevStateRoot", "prev_state_root", &T::PrevStateRoot},
        Field{"PostStateRoot", "post_state_root", &T::PostStateRoot},
        Field{"WithdrawRoot", "withdraw_root", &T::WithdrawRoot},
        Field{"NumBatches", "num_batches", &T::NumBatches},
        Field{"PrevBatchHash", "prev_batch_hash", &T::PrevBatchHash},
        Field{"BatchHash", "batch_hash", &T::BatchHash},
        Field{"MsgQueueHash", "msg_queue_hash", &T::MsgQueueHash},
    };
};

template <>
struct chainkit::json::Record<rollup::message::VarnexEvmProof> {
    using T = rollup::message::VarnexEvmProof;
    static constexpr std::string_view name = "VarnexEvmProof";
    static constexpr Type type{"message.VarnexEvmProof"};
    static constexpr std::tuple fields{
        Field{"Proof", "proof", &T::Proof},
        Field{"Instances", "instances", &T::Instances},
    };
};

/// The metadata's type has no name, so errors in its fields name no record.
template <>
struct chainkit::json::Record<rollup::message::VarnexBundleMeta> {
    using T = rollup::message::VarnexBundleMeta;
    static constexpr std::string_view name = "";
    static constexpr Type type{
        "struct { BundleInfo *message.VarnexBundleInfo; BunndlePIHash common.Hash }"};
    static constexpr std::tuple fields{
        Field{"BundleInfo", "bundle_info", &T::BundleInfo},
        Field{"BunndlePIHash", "bundle_pi_hash", &T::BunndlePIHash},
    };
};

template <>
struct chainkit::json::Record<rollup::message::VarnexBundleProof> {
    using T = rollup::message::VarnexBundleProof;
    static constexpr std::string_view name = "VarnexBundleProof";
    static constexpr Type type{"message.VarnexBundleProof"};
    static constexpr std::tuple fields{
        Field{"MetaData", "metadata", &T::MetaData},
        Field{"EvmProof", "proof", &T::EvmProof},
        Field{"Vk", "vk", &T::Vk, omitEmpty},
        Field{"GitVersion", "git_version", &T::GitVersion, omitEmpty},
    };
};
