/*
 * Describes the bundle proof records to the JSON codec by specialising chainkit::json::Record for
 * each one with a name, a printed type and a table tying JSON keys to member pointers. The outer
 * proof's table points to members that are records themselves, so the nesting of the document
 * follows that of the structs. The metadata struct has no name to print, so its type text is built
 * from its own table while compiling. Include this before code that uses Record for these types: a
 * specialisation must be declared ahead of its first use.
 */
#pragma once

/// The JSON form of the bundle proof records: one field table per record.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "chainkit/common/types.hpp"
#include "common/types/message/message.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/record.hpp"

namespace rollup::message {
using VarnexBundleMeta = decltype(VarnexBundleProof::MetaData);

namespace detail {

/// The printed type name of a field's type: the reader's own, or for the
/// chain types that decode themselves, their descriptor's.
template <class M>
inline constexpr std::string_view typeName = chainkit::json::Codec<M>::type.name;
template <>
inline constexpr std::string_view typeName<chainkit::common::Hash> = chainkit::common::hashT.name;

/// The printed name of an unnamed record type, as the reader prints one,
/// spelled from its field table: "struct { Name Type; Name Type }".
template <const auto& Fields>
inline constexpr auto structTypeText = [] {
    // The fields differ in type, so a tuple of them cannot be indexed in a loop; unpacking it into
    // an array of (name, type name) pairs lets the loops below run over it.
    constexpr auto parts = []<class... F>(const F&... f) {
        return std::array<std::pair<std::string_view, std::string_view>, sizeof...(F)>{
            std::pair{f.name, typeName<typename F::Member>}...};
    };
    constexpr auto fields = std::apply(parts, Fields);
    // Counts exactly what the puts below write. One field A of type int gives 8 + 2 + (1+1+1+3+1)
    // - 1 = 16, the length of "struct { A int }". Change both together: a count too small does not
    // compile, one too large leaves zero bytes at the end. The table needs at least one field,
    // since the last ';' is subtracted regardless.
    constexpr std::size_t size = [&] {
        std::size_t n = std::string_view("struct {").size() + std::string_view(" }").size();
        for (const auto& [name, type] : fields) n += 1 + name.size() + 1 + type.size() + 1;
        return n - 1;  // no ';' after the last field
    }();
    std::array<char, size> s{};
    std::size_t at = 0;
    const auto put = [&](std::string_view t) {
        for (const char c : t) s[at++] = c;
    };
    put("struct {");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        put(" ");
        put(fields[i].first);
        put(" ");
        put(fields[i].second);
        if (i + 1 < fields.size()) put(";");
    }
    put(" }");
    return s;
}();

// One table serves both the metadata record's fields and its printed type, so the two cannot drift
// apart.
inline constexpr std::tuple metaFields{
    chainkit::json::Field{"BundleInfo", "bundle_info", &VarnexBundleMeta::BundleInfo},
    chainkit::json::Field{"BunndlePIHash", "bundle_pi_hash", &VarnexBundleMeta::BunndlePIHash},
};

}  // namespace detail
}  // namespace rollup::message

template <>
struct CHAINKIT_API chainkit::json::Record<rollup::message::VarnexBundleInfo> {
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
struct CHAINKIT_API chainkit::json::Record<rollup::message::VarnexEvmProof> {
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
struct CHAINKIT_API chainkit::json::Record<rollup::message::VarnexBundleMeta> {
    using T = rollup::message::VarnexBundleMeta;
    static constexpr std::string_view name = "";
    static constexpr auto fields = rollup::message::detail::metaFields;
    // The length is passed explicitly because the array has no terminating zero. The view stays
    // valid because the variable template has static storage.
    static constexpr Type type{std::string_view(
        rollup::message::detail::structTypeText<rollup::message::detail::metaFields>.data(),
        rollup::message::detail::structTypeText<rollup::message::detail::metaFields>.size())};
};

template <>
struct CHAINKIT_API chainkit::json::Record<rollup::message::VarnexBundleProof> {
    using T = rollup::message::VarnexBundleProof;
    static constexpr std::string_view name = "VarnexBundleProof";
    static constexpr Type type{"message.VarnexBundleProof"};
    // "proof" is a key at two levels: here it holds the VarnexEvmProof object, whose own "proof"
    // holds the bytes.
    static constexpr std::tuple fields{
        Field{"MetaData", "metadata", &T::MetaData},
        Field{"EvmProof", "proof", &T::EvmProof},
        Field{"Vk", "vk", &T::Vk, omitEmpty},
        Field{"GitVersion", "git_version", &T::GitVersion, omitEmpty},
    };
};
