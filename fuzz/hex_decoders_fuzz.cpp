// Every hex decoder, text and JSON form, on the same bytes: a failed decode
// leaves its target as it was; what a decoder accepts encodes back to the
// canonical form of the input and decodes again to the same value; the JSON
// form decides exactly as the text form does on the string's content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chainkit/common/hexutil/detail/decode.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"

namespace {

using namespace chainkit;
using namespace chainkit::hexutil;
using common::Address;
using common::Hash;

#define CHECK(c)                                                                       \
    do {                                                                               \
        if (!(c)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return r;
}

// A target unlike anything a short input decodes to, so that writes show.
template <class T>
T sentinel() {
    T v{};
    if constexpr (requires { v.bytes.fill(0); }) {
        v.bytes.fill(0xee);
    } else if constexpr (requires { v.bytes.push_back(0); }) {
        v.bytes = {0xee, 0x01};
    } else if constexpr (requires { v.value.isNeg(); }) {
        v.value = BigInt(-7);  // the decoders never give a negative value
    } else {
        v.value = 0x5555;
    }
    return v;
}

// The text the type writes that must match the input: the lowercase form.
template <class T>
std::string canonical(const T& v) {
    return v.MarshalText().first;
}

// Empty text decodes to the empty/zero value of the types that accept it.
template <class T>
std::string emptyText() {
    if constexpr (std::is_same_v<T, Bytes>) {
        return "0x";
    } else {
        return "0x0";
    }
}

template <class T>
void fuzzType(std::string_view in) {
    // Text form.
    T v = sentinel<T>();
    const T before = v;
    const Error err = v.UnmarshalText(in);
    if (err) {
        CHECK(v == before);
    } else {
        const std::string enc = canonical(v);
        CHECK(enc == lower(enc));
        CHECK(enc == (in.empty() ? emptyText<T>() : lower(in)));
        T again = sentinel<T>();
        CHECK(!again.UnmarshalText(enc));
        CHECK(again == v);
        // The printed text (checksummed for an address) reads back too.
        T printed = sentinel<T>();
        CHECK(!printed.UnmarshalText(v.String()));
        CHECK(printed == v);
    }

    // JSON form: the same decision on the string's content.
    T j = sentinel<T>();
    const Error jerr = j.UnmarshalJSON(in);
    if (!isString(in)) {
        CHECK(jerr);
        const auto* te = jerr.as<json::UnmarshalTypeError>();
        CHECK(te != nullptr && te->Value == "non-string");
        CHECK(j == before);
        return;
    }
    T t = sentinel<T>();
    const Error terr = t.UnmarshalText(in.substr(1, in.size() - 2));
    CHECK(static_cast<bool>(jerr) == static_cast<bool>(terr));
    if (jerr) {
        CHECK(j == before);
        if (terr.as<decError>()) {
            const auto* te = jerr.as<json::UnmarshalTypeError>();
            CHECK(te != nullptr && te->Value == terr.message());
        } else {
            // The length error of the fixed-size types passes through, with
            // the JSON type name in place of the text one.
            CHECK(!jerr.as<json::UnmarshalTypeError>());
            CHECK(jerr.message().rfind("hex string has length ", 0) == 0);
        }
    } else {
        CHECK(j == t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    init();
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    fuzzType<Bytes>(in);
    fuzzType<Big>(in);
    fuzzType<Uint64>(in);
    fuzzType<Uint>(in);
    fuzzType<Hash>(in);
    fuzzType<Address>(in);
    return 0;
}
