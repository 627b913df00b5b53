// Decoding bundle proof documents: this reader against nlohmann::json with a
// plain base64 loop filling the same records, and against simdjson's DOM
// parser (parse only, no base64, no records).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "chainkit/common/types.hpp"
#include "common/types/message/message.hpp"
#include "common/types/message/test_document.hpp"

namespace {

using rollup::message::VarnexBundleInfo;
using rollup::message::VarnexBundleProof;
using rollup::message::VarnexEvmProof;
using Bytes = std::vector<std::uint8_t>;

/// A bundle proof document with a proof of `proofBytes` bytes.
std::string document(std::size_t proofBytes) {
    rollup::message::testing::Document doc;
    doc.proof = rollup::message::testing::randomBytes(proofBytes, 8);
    return doc.json();
}

const std::string& small() {
    static const std::string doc = document(1376);  // ~4.6 KB, the fixture's sizes
    return doc;
}

const std::string& large() {
    // 16 MiB in all, nearly all of it the proof's base64 text.
    static const std::string doc = document((16u << 20) / 4 * 3 - 2700);
    return doc;
}

// ---- this reader --------------------------------------------------------------

void chainkitDecode(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        VarnexBundleProof p;
        if (rollup::message::Unmarshal(doc, p)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// ---- nlohmann::json and the base64 loop a C++ user would write ------------------

Bytes plainBase64(const std::string& s) {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = int(i);
        return t;
    }();
    Bytes out;
    out.reserve(s.size() / 4 * 3);
    std::uint32_t val = 0;
    int bits = -8;
    for (const char c : s) {
        if (c == '=') break;
        const int d = table[static_cast<unsigned char>(c)];
        if (d < 0) throw std::runtime_error("bad base64");
        val = (val << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<std::uint8_t>((val >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

void hashFrom(const nlohmann::json& j, chainkit::common::Hash& h) {
    if (h.UnmarshalText(j.get_ref<const std::string&>())) throw std::runtime_error("bad hash");
}

void nlohmannDecode(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        VarnexBundleProof p;
        const nlohmann::json j = nlohmann::json::parse(doc);
        const auto& meta = j.at("metadata");
        const auto& bi = meta.at("bundle_info");
        auto info = std::make_unique<VarnexBundleInfo>();
        info->ChainID = bi.at("chain_id").get<std::uint64_t>();
        info->NumBatches = bi.at("num_batches").get<std::uint32_t>();
        hashFrom(bi.at("prev_state_root"), info->PrevStateRoot);
        hashFrom(bi.at("post_state_root"), info->PostStateRoot);
        hashFrom(bi.at("withdraw_root"), info->WithdrawRoot);
        hashFrom(bi.at("prev_batch_hash"), info->PrevBatchHash);
        hashFrom(bi.at("batch_hash"), info->BatchHash);
        hashFrom(bi.at("msg_queue_hash"), info->MsgQueueHash);
        p.MetaData.BundleInfo = std::move(info);
        hashFrom(meta.at("bundle_pi_hash"), p.MetaData.BunndlePIHash);
        const auto& proof = j.at("proof");
        p.EvmProof = std::make_unique<VarnexEvmProof>();
        p.EvmProof->Proof = plainBase64(proof.at("proof").get_ref<const std::string&>());
        p.EvmProof->Instances = plainBase64(proof.at("instances").get_ref<const std::string&>());
        p.Vk = plainBase64(j.at("vk").get_ref<const std::string&>());
        p.GitVersion = j.at("git_version").get<std::string>();
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// ---- simdjson, parse only -------------------------------------------------------

void simdjsonParse(benchmark::State& state, const std::string& doc) {
    const simdjson::padded_string padded(doc);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void Chainkit_Small(benchmark::State& s) {
    chainkitDecode(s, small());
}
void Chainkit_16MiB(benchmark::State& s) {
    chainkitDecode(s, large());
}
void Nlohmann_Small(benchmark::State& s) {
    nlohmannDecode(s, small());
}
void Nlohmann_16MiB(benchmark::State& s) {
    nlohmannDecode(s, large());
}
void Simdjson_Small(benchmark::State& s) {
    simdjsonParse(s, small());
}
void Simdjson_16MiB(benchmark::State& s) {
    simdjsonParse(s, large());
}

}  // namespace

BENCHMARK(Chainkit_Small);
BENCHMARK(Nlohmann_Small);
BENCHMARK(Simdjson_Small);
BENCHMARK(Chainkit_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Simdjson_16MiB)->Unit(benchmark::kMillisecond);
