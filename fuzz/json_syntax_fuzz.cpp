// Documents that pass the syntax check, fed to every kind of field: the
// decoder trusts the check, so this is where a gap between the two would show.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/common/types.hpp"
#include "common/types/message/message.hpp"
#include "common/types/message/records.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/unmarshal.hpp"

namespace {

/// A record that refers to itself, so nesting in the input becomes nesting
/// in the decoder.
struct Node {
    std::uint64_t U{};
    std::uint8_t B{};
    std::string S;
    std::vector<std::uint8_t> Bytes;
    chainkit::common::Hash H;
    std::unique_ptr<Node> Next;

    ~Node() {  // iteratively, so a long chain cannot exhaust the stack here
        while (Next) Next = std::move(Next->Next);
    }
};

}  // namespace

template <>
struct chainkit::json::Record<Node> {
    static constexpr std::string_view name = "Node";
    static constexpr Type type{"fuzz.Node"};
    static constexpr std::tuple fields{
        Field{"U", "u", &Node::U}, Field{"B", "b", &Node::B},
        Field{"S", "s", &Node::S}, Field{"Bytes", "bytes", &Node::Bytes},
        Field{"H", "h", &Node::H}, Field{"Next", "next", &Node::Next},
    };
};

namespace {

/// Levels the deep wrapper leaves to the input's own nesting.
constexpr std::size_t deepMargin = 4;

template <class T>
void decode(std::string_view doc) {
    T v{};
    const chainkit::Error err = chainkit::json::Unmarshal(doc, v);
    // A checked document never meets a syntax error in the decoding pass.
    if (err.as<chainkit::json::SyntaxError>() != nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (chainkit::json::Validate(in)) return 0;

    decode<Node>(in);
    decode<rollup::message::VarnexBundleProof>(in);
    decode<std::string>(in);
    decode<std::vector<std::uint8_t>>(in);
    decode<std::uint32_t>(in);
    decode<chainkit::common::Hash>(in);

    // The same value in every field of the bundle proof, and as a node's every field.
    const std::string v(in);
    const std::string proof =
        R"({"metadata":{"bundle_info":{"chain_id":)" + v + R"(,"num_batches":)" + v +
        R"(,"batch_hash":)" + v + R"(},"bundle_pi_hash":)" + v + R"(},"proof":{"proof":)" + v +
        R"(,"instances":)" + v + R"(},"vk":)" + v + R"(,"git_version":)" + v + "}";
    const std::string node = R"({"U":)" + v + R"(,"b":)" + v + R"(,"s":)" + v + R"(,"BYTES":)" + v +
                             R"(,"next":)" + v + R"(,"h":)" + v + "}";
    // The input inside arrays nested just short of the depth limit, so that
    // a small input reaches the limit: its own nesting crosses it or not. Being
    // valid itself, the only error the check may find is the depth.
    std::string deep(chainkit::json::maxDepth - deepMargin, '[');
    deep += v;
    deep.append(chainkit::json::maxDepth - deepMargin, ']');
    {
        const std::unique_ptr<char[]> buf(new char[deep.size()]);
        deep.copy(buf.get(), deep.size());
        const std::string_view exact(buf.get(), deep.size());
        if (const chainkit::Error err = chainkit::json::Validate(exact)) {
            if (err.message() != "exceeded max depth") std::abort();
        } else {
            decode<Node>(exact);
            decode<std::vector<std::uint8_t>>(exact);
        }
    }

    for (const std::string& doc : {proof, node}) {
        // Deep inputs may push the wrapper past the depth limit; that is a syntax error.
        const std::unique_ptr<char[]> buf(new char[doc.size()]);
        doc.copy(buf.get(), doc.size());
        const std::string_view exact(buf.get(), doc.size());
        if (chainkit::json::Validate(exact)) continue;
        decode<rollup::message::VarnexBundleProof>(exact);
        decode<Node>(exact);
    }
    return 0;
}
