// Arbitrary bytes decoded as a bundle proof; whatever decodes must assemble
// its calldata without reading out of bounds, and must survive a round trip
// through the writer: written, read back as an equal record, written again
// as the same bytes. Every error met is formatted, and its text must have the
// shape its kind gives it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/types/message/message.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/type_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

/// The error's text, which every kind must be able to make, checked against
/// the opening words of its kind.
void formatted(const chainkit::Error& err) {
    const std::string text = err.message();
    if (text.empty()) std::abort();
    if (err.as<chainkit::json::SyntaxError>() != nullptr) {
        if (!startsWith(text, "invalid character '") && text != "unexpected end of JSON input" &&
            text != "exceeded max depth")
            std::abort();
    } else if (err.as<chainkit::json::UnmarshalTypeError>() != nullptr) {
        if (!startsWith(text, "json: cannot unmarshal ")) std::abort();
    } else if (err.as<chainkit::json::CorruptInputError>() != nullptr) {
        if (!startsWith(text, "illegal base64 data at input byte ")) std::abort();
    }
}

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
    if (const chainkit::Error err = rollup::message::Unmarshal(in, p)) {
        formatted(err);
        return 0;
    }
    roundTrip(p);
    const auto [calldata, err] = p.Proof();
    if (err) {
        formatted(err);
        if (!calldata.empty()) std::abort();
        return 0;
    }
    if (calldata.size() != 384 + p.EvmProof->Proof.size()) std::abort();
    return 0;
}
