// Hash::UnmarshalJSON (hexutil::UnmarshalFixedJSON for 32 bytes) on arbitrary
// bytes, against a reference decoder written out step by step: the same
// outcome, the same error text, the same bytes, and an untouched hash on error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chainkit/common/types.hpp"

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string typeError(std::string_view what) {
    return "json: cannot unmarshal " + std::string(what) + " into value of type common.Hash";
}

/// The error text the decoder must give, or "" when it must succeed (then
/// `out` holds the bytes).
std::string reference(std::string_view in, chainkit::common::Hash& out) {
    if (in.size() < 2 || in.front() != '"' || in.back() != '"') return typeError("non-string");
    std::string_view text = in.substr(1, in.size() - 2);
    if (!text.empty()) {
        if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
            return typeError("hex string without 0x prefix");
        text.remove_prefix(2);
        if (text.size() % 2 != 0) return typeError("hex string of odd length");
    }
    if (text.size() != 64) {
        return "hex string has length " + std::to_string(text.size()) + ", want 64 for common.Hash";
    }
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return typeError("invalid hex string");
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return {};
}

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "fuzz_hash_json: %s\n  got:  %s\n  want: %s\n", what, got.c_str(),
                 want.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    chainkit::common::Hash before;
    // A prefix of the input as the starting bytes, so "unchanged" is checked
    // against varied contents, not only zeros.
    for (std::size_t i = 0; i < before.bytes.size(); ++i) {
        before[i] = static_cast<std::uint8_t>(i < size ? data[i] ^ 0x5a : i);
    }
    chainkit::common::Hash got = before;
    const chainkit::Error err = got.UnmarshalJSON(in);

    chainkit::common::Hash want = before;
    const std::string wantErr = reference(in, want);
    if (err.message() != wantErr) fail("error text differs", err.message(), wantErr);
    if (err) {
        if (got != before) fail("hash changed on error", "", "");
    } else if (got != want) {
        fail("bytes differ from the reference decode", "", "");
    }
    return 0;
}
