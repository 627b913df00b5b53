// Decoding bundle proof documents: this reader against nlohmann::json with a
// plain base64 loop filling the same records, and against simdjson's DOM
// parser (parse only, no base64, no records); the reader's bulk steps alone
// (syntax pass, base64) on the big document. Writing them: this writer
// against nlohmann::json's dump of the same content, with and without the
// base64 encoding and the building of its object.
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
#include "platform/json/base64.hpp"
#include "platform/json/syntax.hpp"

namespace {

using rollup::message::VarnexBundleInfo;
using rollup::message::VarnexBundleProof;
using rollup::message::VarnexEvmProof;
using Bytes = std::vector<std::uint8_t>;

/// A bundle proof document with a proof of `proofBytes` bytes.
std::string document(std::size_t proofBytes) {
    // The proof is the one field replaced here; the rest of the document keeps whatever the test
    // Document starts with. Its size therefore grows by 4 characters for each 3 bytes of proof.
    rollup::message::testing::Document doc;
    doc.proof = rollup::message::testing::randomBytes(proofBytes, 8);
    return doc.json();
}

const std::string& small() {
    // Built on the first call and kept, so every benchmark of this size reads the same text. The
    // callers pass it as an argument, so it is built before their timed loop starts. 1376 bytes of
    // proof make 459 groups of 4, or 1836 base64 characters, the last one padding.
    static const std::string doc = document(1376);  // ~4.6 KB, the fixture's sizes
    return doc;
}

// The size is worked back from the text: 16777216 / 4 * 3 is 12582912 bytes, less 2700 is
// 12580212, which encode to 16773616 characters without padding. The 2700 bytes held back leave
// 3600 characters for everything else in the document.
const std::string& large() {
    // 16 MiB in all, nearly all of it the proof's base64 text.
    static const std::string doc = document((16u << 20) / 4 * 3 - 2700);
    return doc;
}

const std::string& huge() {
    // 128 MiB, made the same way.
    static const std::string doc = document((128u << 20) / 4 * 3 - 2700);
    return doc;
}

// ---- this reader --------------------------------------------------------------

void chainkitDecode(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        // A fresh record each time, so the timing includes allocating its buffers and freeing
        // them, and no iteration profits from the capacity left by the last.
        VarnexBundleProof p;
        if (rollup::message::Unmarshal(doc, p)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p);
    }
    // The rate counts the document's text, not the smaller decoded record, so that it compares
    // directly with the other decoders on the same document.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// ---- the reader's two bulk steps alone, on the big document's proof text ----------

/// The base64 text of the large document's proof, decoded alone.
void base64Decode(benchmark::State& state, const std::string& doc) {
    // The key "proof" occurs twice, first for an object and then, inside it, for the string. The
    // inner find locates the object and steps over its 9 characters; the outer one finds the
    // string's key from there and steps over 9 more, so open is the first base64 character. Both
    // patterns need compact JSON, with no space after the colon.
    const std::size_t open = doc.find("\"proof\":\"", doc.find("\"proof\":{") + 9) + 9;
    // A view into doc, not a copy. The next quote ends it, because the base64 alphabet has no
    // quote.
    const std::string_view text(doc.data() + open, doc.find('"', open) - open);
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        if (chainkit::json::DecodeBase64(text, out)) state.SkipWithError("bad base64");
        benchmark::DoNotOptimize(out);
    }
    // Counted in base64 characters, not in document bytes or decoded bytes, so for the small
    // document this is a much shorter text than the one syntaxOnly reports on.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

/// The syntax pass alone over the whole document.
void syntaxOnly(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        const chainkit::Error err = chainkit::json::Validate(doc);
        if (err) state.SkipWithError("bad syntax");
        benchmark::DoNotOptimize(err);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// ---- nlohmann::json and the base64 loop a C++ user would write ------------------

Bytes plainBase64(const std::string& s) {
    // Maps each byte to its 6-bit value, or to -1 outside the alphabet. It is filled once, on the
    // first call; later calls pay just for the check that it exists.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = int(i);
        return t;
    }();
    Bytes out;
    // Enough for padded text, so push_back does not reallocate: 1836 characters reserve 1377
    // bytes, of which the small proof uses 1376.
    out.reserve(s.size() / 4 * 3);
    std::uint32_t val = 0;
    // bits is the number of bits waiting in val, less 8, so a byte is ready as soon as it reaches
    // 0. For "TWFu": T gives -2, W gives 4 and writes 77, F gives 2 and writes 97, u gives 0 and
    // writes 110, which is "Man", and bits is back at -8.
    int bits = -8;
    for (const char c : s) {
        // Padding ends the text: what follows it is not looked at, and the spare bits still in val
        // are dropped.
        if (c == '=') break;
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise index
        // before the table.
        const int d = table[static_cast<unsigned char>(c)];
        if (d < 0) throw std::runtime_error("bad base64");
        // Old bits are never cleared; they shift out at the top, which is well defined because val
        // is unsigned, and the mask below keeps them out of the byte.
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
    // UnmarshalText reports failure as a value that tests true; it becomes an exception here, as
    // at() and get_ref() already throw for a missing key or a wrong type.
    if (h.UnmarshalText(j.get_ref<const std::string&>())) throw std::runtime_error("bad hash");
}

void nlohmannDecode(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        VarnexBundleProof p;
        // The whole tree is built inside the timed loop, so the proof's text is first copied into
        // a string of the tree and then decoded from there into the record.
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
        // get_ref reads the string where it lies in the tree; get<std::string>() would add another
        // copy of nearly the whole document.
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
    // simdjson may read past the end of its input, so it needs a copy with padding behind it. The
    // copy is made once, outside the timing.
    const simdjson::padded_string padded(doc);
    // Kept across iterations so that its buffers are reused. The root element points into them and
    // is valid until the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// ---- writing ------------------------------------------------------------------

VarnexBundleProof decoded(const std::string& doc) {
    VarnexBundleProof p;
    if (rollup::message::Unmarshal(doc, p)) throw std::runtime_error("decode failed");
    return p;
}

void chainkitWrite(benchmark::State& state, const std::string& doc) {
    // The document serves just to obtain a record; decoding it is not timed.
    const VarnexBundleProof p = decoded(doc);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto [out, err] = rollup::message::Marshal(p);
        if (err) state.SkipWithError("write failed");
        // The rate uses the length of what was written, which need not equal that of the document
        // the record came from.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

/// The record as a nlohmann::json object, as a user would build it: hashes as
/// their hex text, byte arrays base64-encoded into strings.
nlohmann::json toNlohmann(const VarnexBundleProof& p) {
    // BundleInfo and, below, EvmProof are dereferenced unchecked, so the record must have both, as
    // nlohmannDecode's does.
    const auto& i = *p.MetaData.BundleInfo;
    nlohmann::json j;
    // A braced list of pairs that each start with a string becomes an object. nlohmann::json keeps
    // its keys sorted, so dump() does not follow the order written here.
    j["metadata"]["bundle_info"] = {{"chain_id", i.ChainID},
                                    {"prev_state_root", i.PrevStateRoot.Hex()},
                                    {"post_state_root", i.PostStateRoot.Hex()},
                                    {"withdraw_root", i.WithdrawRoot.Hex()},
                                    {"num_batches", i.NumBatches},
                                    {"prev_batch_hash", i.PrevBatchHash.Hex()},
                                    {"batch_hash", i.BatchHash.Hex()},
                                    {"msg_queue_hash", i.MsgQueueHash.Hex()}};
    j["metadata"]["bundle_pi_hash"] = p.MetaData.BunndlePIHash.Hex();
    j["proof"] = {{"proof", chainkit::json::EncodeBase64(p.EvmProof->Proof)},
                  {"instances", chainkit::json::EncodeBase64(p.EvmProof->Instances)}};
    j["vk"] = chainkit::json::EncodeBase64(p.Vk);
    j["git_version"] = p.GitVersion;
    return j;
}

/// dump() alone: the object (and its base64 strings) is built once, outside.
void nlohmannDump(benchmark::State& state, const std::string& doc) {
    const nlohmann::json j = toNlohmann(decoded(doc));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = j.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

/// The whole way from the record: base64, building the object, dump().
void nlohmannBuildAndDump(benchmark::State& state, const std::string& doc) {
    const VarnexBundleProof p = decoded(doc);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The temporary object dies at the end of this statement, so freeing it is timed along
        // with building it.
        const std::string out = toNlohmann(p).dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// BENCHMARK registers functions that take just the state, so each of these wrappers ties one
// measurement to one document.
void Chainkit_Small(benchmark::State& s) {
    chainkitDecode(s, small());
}
void Chainkit_16MiB(benchmark::State& s) {
    chainkitDecode(s, large());
}
void Chainkit_128MiB(benchmark::State& s) {
    chainkitDecode(s, huge());
}
void Simdjson_128MiB(benchmark::State& s) {
    simdjsonParse(s, huge());
}
void Base64_Small(benchmark::State& s) {
    base64Decode(s, small());
}
void Syntax_Small(benchmark::State& s) {
    syntaxOnly(s, small());
}
void Base64_16MiB(benchmark::State& s) {
    base64Decode(s, large());
}
void Syntax_16MiB(benchmark::State& s) {
    syntaxOnly(s, large());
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

void Write_Chainkit_Small(benchmark::State& s) {
    chainkitWrite(s, small());
}
void Write_Chainkit_16MiB(benchmark::State& s) {
    chainkitWrite(s, large());
}
void Write_NlohmannDump_Small(benchmark::State& s) {
    nlohmannDump(s, small());
}
void Write_NlohmannDump_16MiB(benchmark::State& s) {
    nlohmannDump(s, large());
}
void Write_NlohmannBuildAndDump_Small(benchmark::State& s) {
    nlohmannBuildAndDump(s, small());
}
void Write_NlohmannBuildAndDump_16MiB(benchmark::State& s) {
    nlohmannBuildAndDump(s, large());
}

}  // namespace

// Benchmarks run in the order registered, so those that share a document size and a task stand
// next to each other in the report.
BENCHMARK(Write_Chainkit_Small);
BENCHMARK(Write_NlohmannDump_Small);
BENCHMARK(Write_NlohmannBuildAndDump_Small);
// One pass over 16 MiB takes long enough that milliseconds read better than the default
// nanoseconds; the small documents keep the default.
BENCHMARK(Write_Chainkit_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Write_NlohmannDump_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Write_NlohmannBuildAndDump_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Chainkit_Small);
BENCHMARK(Nlohmann_Small);
BENCHMARK(Simdjson_Small);
BENCHMARK(Syntax_Small);
BENCHMARK(Base64_Small);
BENCHMARK(Chainkit_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Simdjson_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Syntax_16MiB)->Unit(benchmark::kMillisecond);
// At this size just the reader and simdjson's parse are compared.
BENCHMARK(Chainkit_128MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Simdjson_128MiB)->Unit(benchmark::kMillisecond);
