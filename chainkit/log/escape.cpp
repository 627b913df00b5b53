#include <utf8proc.h>

#include "chainkit/log/format.hpp"
#include "chainkit/log/text.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::log {
namespace text {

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
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
        return {cp, 3};
    }
    if (c < 0xf5) {
        if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
        const char32_t cp =
            (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
        if (cp < 0x10000 || cp > 0x10ffff) return {0, 0};
        return {cp, 4};
    }
    return {0, 0};
}

std::size_t runeCount(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const rune r = decodeRune(s.substr(i));
        i += r.len == 0 ? 1 : r.len;
    }
    return n;
}

namespace {

bool needsQuoting(std::string_view s) noexcept {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < '#' || c > '~' || c == '=') return true;
    }
    return false;
}

/// Letters, marks, numbers, punctuation and symbols; the one space that
/// prints as itself is the ASCII blank, handled by the caller.
bool printable(char32_t cp) noexcept {
    const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += print::hexDigits[(v >> shift) & 0xf];
    }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
    if (!needsQuoting(s)) {
        out += s;
        return;
    }
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c >= 0x20 && c < 0x7f) {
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
}

}  // namespace text

std::string escapeString(std::string_view s) {
    std::string out;
    text::appendEscaped(out, s);
    return out;
}

}  // namespace chainkit::log
