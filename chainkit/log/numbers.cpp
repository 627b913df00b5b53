/*
 * Turns integers and doubles into decimal text, appending to the caller's string or returning a
 * new one. Integers below 100000 in magnitude stay plain, and larger ones get a comma between
 * groups of three digits. Signed values and big integers that fit 64 bits end in the same unsigned
 * routine, which takes magnitude and sign apart; wider ones are grouped from their decimal text.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "chainkit/log/format.hpp"
#include "chainkit/log/text.hpp"
#include "platform/bigint/bigint.hpp"

namespace chainkit::log {
namespace text {

namespace {

/// "000" to "999", one after the other.
constexpr std::array<char, 3000> digitTriples = [] {
    std::array<char, 3000> t{};
    for (std::size_t i = 0; i < 1000; ++i) {
        t[3 * i] = static_cast<char>('0' + i / 100);
        t[3 * i + 1] = static_cast<char>('0' + i / 10 % 10);
        t[3 * i + 2] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

}  // namespace

void appendUint64(std::string& out, std::uint64_t n, bool neg) {
    if (n < 100000) {
        char buf[8];
        char* p = buf;
        if (neg) *p++ = '-';
        p = std::to_chars(p, buf + sizeof buf, n).ptr;
        out.append(buf, p);
        return;
    }
    // 20 digits and 6 commas, and room for a sign in front of any magnitude
    // (the signed callers never pass more than 19 digits, but this routine
    // may be handed any). Three digits a step, from the back.
    char buf[27];
    std::size_t i = sizeof buf;
    // Each group keeps its leading zeros: 1234007 gives "007", then "234", and leaves 1 for the
    // lead, so "1,234,007".
    while (n >= 1000) {
        const auto g = static_cast<std::size_t>(n % 1000);
        n /= 1000;
        i -= 3;
        std::memcpy(buf + i, digitTriples.data() + 3 * g, 3);
        buf[--i] = ',';
    }
    char lead[3];
    const std::size_t k = static_cast<std::size_t>(std::to_chars(lead, lead + 3, n).ptr - lead);
    i -= k;
    std::memcpy(buf + i, lead, k);
    if (neg) buf[--i] = '-';
    out.append(buf + i, sizeof buf - i);
}

void appendFloat(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
    } else {
        // The largest double has 309 integer digits.
        char buf[320];
        // Sign, 309 digits, point and three decimals make 314 characters at most, so the buffer
        // suffices.
        const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 3);
        out.append(buf, r.ptr);
    }
}

}  // namespace text

std::string formatLogfmtUint64(std::uint64_t n, bool neg) {
    std::string s;
    text::appendUint64(s, n, neg);
    return s;
}

std::string FormatLogfmtUint64(std::uint64_t n) {
    return formatLogfmtUint64(n, false);
}

std::string FormatLogfmtInt64(std::int64_t n) {
    // Negating as unsigned keeps the lowest int64 defined: its magnitude is 9223372036854775808.
    if (n < 0) return formatLogfmtUint64(0 - static_cast<std::uint64_t>(n), true);
    return formatLogfmtUint64(static_cast<std::uint64_t>(n), false);
}

std::string formatLogfmtBigInt(const BigInt& n) {
    if (!n.isNeg() && n.fitsUint64()) return FormatLogfmtUint64(n.toUint64());
    if (n.fitsInt64()) return FormatLogfmtInt64(n.toInt64());
    const std::string text = n.decimal();
    std::string buf(text.size() + text.size() / 3, '\0');
    std::size_t i = buf.size();
    int comma = 0;
    for (std::size_t j = text.size(); j-- > 0;) {
        const char c = text[j];
        if (c == '-') {
            buf[--i] = c;
            continue;
        }
        // The comma waits for a further digit, so "-" never follows one: six digits give
        // "-123,456", not "-,123,456".
        if (comma == 3) {
            buf[--i] = ',';
            comma = 0;
        }
        buf[--i] = c;
        ++comma;
    }
    // The size is an upper bound; 21 digits reserve 28 characters but use 27, so the unused front
    // is cut.
    return buf.substr(i);
}

}  // namespace chainkit::log
