/*
 * Converts Hash and Address values to hex text and back, with the digit work left to hexutil and
 * print. Parse goes through the parse template to the type's own UnmarshalText, which decodes into
 * the byte array. Raw bytes go through the fromBytes template instead, which checks the length
 * before it copies.
 */
#include "chainkit/common/types.hpp"

#include <fmt/format.h>

#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::common {

namespace {

template <class T>
std::pair<T, Error> parse(std::string_view text) {
    T v;
    if (Error err = v.UnmarshalText(text)) return Fail{std::move(err)};
    return Ok(v);
}

template <class T>
std::pair<T, Error> fromBytes(std::string_view typname, std::span<const std::uint8_t> b) {
    T v;
    // Must come before the copy, which checks no bounds: 33 bytes would run past a Hash's array.
    if (b.size() != v.bytes.size())
        return Fail{NewError(fmt::format("byte string has length {}, want {} for {}", b.size(),
                                         v.bytes.size(), typname))};
    std::copy(b.begin(), b.end(), v.bytes.begin());
    return Ok(v);
}

}  // namespace

char* detail::appendHex(std::string& out, std::span<const std::uint8_t> b) {
    // An index, because resize may move the text and leave an earlier pointer dangling. Appending
    // 32 bytes to "k=" gives at = 2 and a new size of 68.
    const std::size_t at = out.size();
    out.resize(at + 2 + 2 * b.size());
    char* p = out.data() + at;
    p[0] = '0';
    p[1] = 'x';
    print::hexLower(b, p + 2);
    return p;
}

// ---- Hash -------------------------------------------------------------------

std::string Hash::Hex() const {
    return hexutil::Encode(bytes);
}
std::string Hash::String() const {
    return Hex();
}
void Hash::AppendString(std::string& out) const {
    detail::appendHex(out, bytes);
}

std::string Hash::TerminalString() const {
    std::string s(14, '.');
    // hexLower returns the position after its last digit, here index 6, so out + 2 keeps the dots
    // at 6 and 7.
    char* out = print::hexLower(std::span(bytes).first<3>(), s.data());
    print::hexLower(std::span(bytes).last<3>(), out + 2);
    return s;
}

std::pair<std::string, Error> Hash::MarshalText() const {
    return Ok(Hex());
}

std::pair<Hash, Error> Hash::Parse(std::string_view text) {
    return parse<Hash>(text);
}

std::pair<Hash, Error> Hash::fromBytes(std::span<const std::uint8_t> b) {
    // Qualified because the member fromBytes hides the template of the same name inside the class.
    return common::fromBytes<Hash>("Hash", b);
}

Error Hash::UnmarshalText(std::string_view input) {
    return hexutil::UnmarshalFixedText("Hash", input, bytes);
}

Error Hash::UnmarshalJSON(std::string_view input) {
    return hexutil::UnmarshalFixedJSON(hashT, input, bytes);
}

// ---- Address ----------------------------------------------------------------

std::string Address::hex() const {
    return hexutil::Encode(bytes);
}

std::pair<std::string, Error> Address::MarshalText() const {
    return Ok(hex());
}

std::pair<Address, Error> Address::Parse(std::string_view text) {
    return parse<Address>(text);
}

std::pair<Address, Error> Address::fromBytes(std::span<const std::uint8_t> b) {
    return common::fromBytes<Address>("Address", b);
}

Error Address::UnmarshalText(std::string_view input) {
    return hexutil::UnmarshalFixedText("Address", input, bytes);
}

Error Address::UnmarshalJSON(std::string_view input) {
    return hexutil::UnmarshalFixedJSON(addressT, input, bytes);
}

}  // namespace chainkit::common
