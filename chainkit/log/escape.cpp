#include <utf8proc.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chainkit/log/format.hpp"
#include "chainkit/log/text.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::log {
namespace text {

// Decodes the first code point of `s`; length 0 means empty, cut-off or malformed input, so a
// caller that loops must advance by itself. For example C3 A9 gives 0x03 << 6 | 0x29 = U+00E9,
// length 2.
rune decodeRune(std::string_view s) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    if (s.empty()) return {0, 0};
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    if (c < 0xc2) return {0, 0};  // continuation byte, or an overlong two-byte lead
    if (c < 0xe0) {
        if (!cont(1)) return {0, 0};
        return {static_cast<char32_t>((c & 0x1f) << 6 | (b(1) & 0x3f)), 2};
    }
    if (c < 0xf0) {
        if (!cont(1) || !cont(2)) return {0, 0};
        const char32_t cp = (c & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
        // Rejects overlong forms (E0 80 80 would decode to 0) and the surrogate range, neither of
        // which is valid UTF-8.
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
        return {cp, 3};
    }
    if (c < 0xf5) {
        if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
        const char32_t cp =
            (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
        // The lead byte F4 can still exceed Unicode's end: F4 90 80 80 gives 0x110000.
        if (cp < 0x10000 || cp > 0x10ffff) return {0, 0};
        return {cp, 4};
    }
    return {0, 0};
}

namespace {

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

bool ascii(std::string_view s) noexcept {
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        // `memcpy` lets the word be read from any alignment.
        std::memcpy(&x, s.data() + i, 8);
        high |= x;
    }
    for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
    return (high & highs) == 0;
}

}  // namespace

std::size_t runeCount(std::string_view s) noexcept {
    // Most value texts are ASCII: one pass settles them.
    if (ascii(s)) return s.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const rune r = decodeRune(s.substr(i));
        // A malformed byte counts as one, which also keeps the loop moving.
        i += r.len == 0 ? 1 : r.len;
    }
    return n;
}

namespace {

/// Whether any byte of `x` is zero / below `n` (for bytes below 0x80).
constexpr std::uint64_t zeroByte(std::uint64_t x) noexcept {
    return (x - ones) & ~x & highs;
}
constexpr std::uint64_t byteBelow(std::uint64_t x, std::uint8_t n) noexcept {
    return (x - ones * n) & ~x & highs;
}

#if defined(__SSE2__)
/// Sixteen bytes of `p` (SSE2 is part of every x86-64).
inline __m128i load16(const char* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
/// The bytes of `x` that force quoting: below '#' or beyond '~' (signed, so
/// the non-ASCII bytes are below '#' too), and '='.
inline int quotingBytes(__m128i x) noexcept {
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8('#')), _mm_cmpgt_epi8(x, _mm_set1_epi8('~'))),
        _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
    return _mm_movemask_epi8(m);
}
/// The bytes of `x` that are not written as they are inside quotes.
inline int escapedBytes(__m128i x) noexcept {
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(' ')), _mm_cmpgt_epi8(x, _mm_set1_epi8('~'))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(m);
}
#endif

bool needsQuoting(std::string_view s) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, the last step overlapping the one before.
    if (s.size() >= 16) {
        for (; i + 16 <= s.size(); i += 16) {
            if (quotingBytes(load16(s.data() + i))) return true;
        }
        return i < s.size() && quotingBytes(load16(s.data() + s.size() - 16)) != 0;
    }
#endif
    // Eight bytes at a time: non-ASCII, DEL, below '#', or '='.
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        if ((x & highs) | zeroByte(x ^ (ones * 0x7f)) | byteBelow(x, '#') |
            zeroByte(x ^ (ones * '='))) {
            return true;
        }
    }
    bool need = false;
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        need |= c < '#' || c > '~' || c == '=';
    }
    return need;
}

/// Written as it is inside quotes: the blank and visible ASCII but for the
/// double quote and the backslash.
constexpr bool plainInQuotes(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

/// Letters, marks, numbers, punctuation and symbols; the one space that
/// prints as itself is the ASCII blank, handled by the caller.
bool printable(char32_t cp) noexcept {
    const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // Relies on utf8proc numbering these categories contiguously, with separators, controls and
    // unassigned outside the range.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

/// The end of the run of plain bytes from `i`, eight at a time where it can.
std::size_t plainRun(std::string_view s, std::size_t i) noexcept {
#if defined(__SSE2__)
    for (; i + 16 <= s.size(); i += 16) {
        if (const int m = escapedBytes(load16(s.data() + i))) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        }
    }
#endif
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        if ((x & highs) | byteBelow(x, 0x20) | zeroByte(x ^ (ones * 0x7f)) |
            zeroByte(x ^ (ones * '"')) | zeroByte(x ^ (ones * '\\'))) {
            break;
        }
    }
    while (i < s.size() && plainInQuotes(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// Fixed width, highest digit first, zero-padded: 0x2028 with 4 digits gives 2028.
void appendHex(std::string& out, char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += print::hexDigits[(v >> shift) & 0xf];
    }
}

}  // namespace

void appendColored(std::string& out, int color, std::string_view s) {
    if (color <= 0) {
        out += s;
        return;
    }
    out += "\x1b[";
    appendUint64(out, static_cast<std::uint64_t>(color), false);
    out += 'm';
    out += s;
    out += "\x1b[0m";
}

// Stricter than decoding alone: controls, malformed bytes and non-ASCII spaces such as U+00A0
// fail; empty text passes.
bool printableText(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) return false;
            ++i;
            continue;
        }
        const rune r = decodeRune(s.substr(i));
        if (r.len == 0 || !printable(r.cp)) return false;
        i += r.len;
    }
    return true;
}

bool appendEscaped(std::string& out, std::string_view s) {
    if (!needsQuoting(s)) {
        out += s;
        return true;  // nothing beyond '~'
    }
    bool allAscii = true;
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (plainInQuotes(c)) {
            std::size_t j = plainRun(s, i + 1);
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c < 0x80) {
            ++i;
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c >= 7 && c <= 13) {
                out += '\\';
                out += "abtnvfr"[c - 7];
            } else {
                out += "\\x";
                appendHex(out, c, 2);
            }
            continue;
        }
        allAscii = false;
        const rune r = decodeRune(s.substr(i));
        if (r.len == 0) {
            out += "\\x";
            appendHex(out, c, 2);
            ++i;
        } else if (printable(r.cp)) {
            out.append(s.substr(i, r.len));
            i += r.len;
        } else {
            out += r.cp <= 0xffff ? "\\u" : "\\U";
            appendHex(out, r.cp, r.cp <= 0xffff ? 4 : 8);
            i += r.len;
        }
    }
    out += '"';
    return allAscii;
}

bool escapeTail(std::string& out, std::size_t from) {
    if (!needsQuoting(std::string_view(out).substr(from))) return true;
    const std::string raw = out.substr(from);  // only text that needs quoting pays
    out.resize(from);
    return appendEscaped(out, raw);
}

}  // namespace text

std::string escapeString(std::string_view s) {
    std::string out;
    text::appendEscaped(out, s);
    return out;
}

}  // namespace chainkit::log
