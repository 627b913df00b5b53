/*
 * Turns a parsed Verb into the text of a Hash or an Address. Both Format overloads go through one
 * template, which works from the raw bytes for x, X, d and unknown verbs and asks the value's own
 * String for s, v and q. An Address is therefore checksummed under those last three alone.
 */
#include "chainkit/common/format.hpp"

#include <span>

#include "chainkit/common/hexutil/hexutil.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::common {
namespace {

// The digits of the bytes, lowercase, with or without "0x".
std::string hexText(std::span<const std::uint8_t> b, bool prefix) {
    if (prefix) return hexutil::Encode(b);
    std::string s(2 * b.size(), '\0');
    print::hexLower(b, s.data());
    return s;
}

// "[0 1 255]": a byte array in the printer's default form.
std::string decimalList(std::span<const std::uint8_t> b) {
    std::string s(1, '[');
    // Enough for the longest list: n bytes take at most 3n digits, n - 1 spaces and two brackets,
    // 4n + 1 in all, or 129 for a 32-byte hash.
    s.reserve(4 * b.size() + 1);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 0) s += ' ';
        fmt::format_to(std::back_inserter(s), "{}", b[i]);
    }
    s += ']';
    return s;
}

// The verbs shared by both types; `name` labels the fallback text.
template <class T>
std::string formatValue(const T& v, std::string_view name, const Verb& verb) {
    const std::string_view c = verb.text();
    if (c == "x" || c == "X") {
        std::string s = hexText(v.bytes, verb.sharp);
        if (c == "X") {
            // Runs over the prefix too, so 0x1f becomes 0X1F.
            std::transform(s.begin(), s.end(), s.begin(), [](char ch) {
                return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - ('a' - 'A')) : ch;
            });
        }
        return s;
    }
    if (c == "s" || c == "v") return v.String();
    if (c == "q") {
        std::string s = v.String();
        s.insert(s.begin(), '"');
        s += '"';
        return s;
    }
    if (c == "d") return decimalList(v.bytes);
    return fmt::format("%!{}({}={})", c, name, hexText(v.bytes, false));
}

}  // namespace

std::string Format(const Hash& h, const Verb& verb) {
    return formatValue(h, "hash", verb);
}
std::string Format(const Address& a, const Verb& verb) {
    return formatValue(a, "address", verb);
}

}  // namespace chainkit::common
