#include "platform/json/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "platform/json/scan.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::json::detail {
namespace {

constexpr char32_t replacement = 0xFFFD;

constexpr bool isCont(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

/// Length of the valid UTF-8 sequence at s (2 to 4), or 0 when the byte at s
/// begins none. Surrogates and overlong forms are not valid.
std::size_t validSequence(const unsigned char* s, std::size_t n) noexcept {
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && isCont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !isCont(s[2])) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !isCont(s[2]) || !isCont(s[3])) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi ? 4 : 0;
    }
    return 0;
}

void appendUtf8(char32_t r, std::string& out) {
    char b[4];
    std::size_t n;
    if (r < 0x80) {
        b[0] = static_cast<char>(r);
        n = 1;
    } else if (r < 0x800) {
        b[0] = static_cast<char>(0xC0 | (r >> 6));
        b[1] = static_cast<char>(0x80 | (r & 0x3F));
        n = 2;
    } else if (r < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (r >> 12));
        b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (r & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (r >> 18));
        b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (r & 0x3F));
        n = 4;
    }
    out.append(b, n);
}

/// The four hex digits at s; the syntax pass has checked them.
char32_t hex4(const char* s) noexcept {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = s[i];
        const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        r = r << 4 | d;
    }
    return r;
}

/// One code point of valid UTF-8 at s (advancing s).
char32_t decodeRune(const char*& s, const char* end) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    const std::size_t len = u[0] < 0x80 ? 1 : validSequence(u, static_cast<std::size_t>(end - s));
    if (len == 0) {  // not reached for valid input; keep going safely
        ++s;
        return replacement;
    }
    s += len;
    if (len == 1) return u[0];
    char32_t r = u[0] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) r = r << 6 | (u[i] & 0x3F);
    return r;
}

/// The representative of a character's simple case-folding class. utf8proc
/// folds fully (ß to "ss"); where that gives more than one character, the
/// simple folding is the lower-case mapping if that one also folds fully
/// (ẞ to ß), and otherwise the character itself (İ stays İ, not i).
char32_t foldRune(char32_t r) noexcept {
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
    utf8proc_int32_t seq[4];
    utf8proc_int32_t last = 0;
    const auto c = static_cast<utf8proc_int32_t>(r);
    if (utf8proc_decompose_char(c, seq, 4, UTF8PROC_CASEFOLD, &last) == 1)
        return static_cast<char32_t>(seq[0]);
    const utf8proc_int32_t lower = utf8proc_tolower(c);
    if (lower != c && utf8proc_decompose_char(lower, seq, 4, UTF8PROC_CASEFOLD, &last) != 1)
        return static_cast<char32_t>(lower);
    return r;
}

/// Walks `text` as the writer puts it: `plain(p, n)` for bytes that stand
/// as they are, `escape(c)` for a byte that needs one, `replace()` for a byte
/// that begins no valid UTF-8 sequence.
template <class Plain, class Escape, class Replace>
void quoteWalk(std::string_view text, Plain plain, Escape escape, Replace replace) {
    const char* s = text.data();
    const char* const end = s + text.size();
    while (s != end) {
        const char* run = findSpecial<true>(s, end);
        if (run != s) plain(s, static_cast<std::size_t>(run - s));
        s = run;
        if (s == end) break;
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x80) {
            escape(c);
            ++s;
            continue;
        }
        const std::size_t len = validSequence(reinterpret_cast<const unsigned char*>(s),
                                              static_cast<std::size_t>(end - s));
        if (len == 0) {
            replace();
            ++s;
        } else {
            plain(s, len);
            s += len;
        }
    }
}

constexpr std::string_view replacementUtf8 = "\xEF\xBF\xBD";

constexpr std::size_t escapeSize(unsigned char c) noexcept {
    return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
}

}  // namespace

void appendQuoted(std::string_view text, std::string& out) {
    out += '"';
    quoteWalk(
        text, [&](const char* p, std::size_t n) { out.append(p, n); },
        [&](unsigned char c) {
            char e[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
            switch (c) {
                case '\n':
                    e[1] = 'n';
                    break;
                case '\r':
                    e[1] = 'r';
                    break;
                case '\t':
                    e[1] = 't';
                    break;
                case '"':
                case '\\':
                    break;
                default:
                    e[1] = 'u';
                    e[2] = '0';
                    e[3] = '0';
                    e[4] = print::hexDigits[c >> 4];
                    e[5] = print::hexDigits[c & 0xf];
            }
            out.append(e, escapeSize(c));
        },
        [&] { out += replacementUtf8; });
    out += '"';
}

std::size_t quotedSize(std::string_view text) noexcept {
    std::size_t n = 2;
    quoteWalk(
        text, [&](const char*, std::size_t len) { n += len; },
        [&](unsigned char c) { n += escapeSize(c); }, [&] { n += replacementUtf8.size(); });
    return n;
}

void appendUnquoted(std::string_view content, std::string& out) {
    const char* s = content.data();
    const char* const end = s + content.size();
    while (s != end) {
        // Copy the run of plain ASCII in one go.
        const char* run = s;
        while (run != end && *run != '\\' && static_cast<unsigned char>(*run) < 0x80) ++run;
        out.append(s, run);
        s = run;
        if (s == end) break;
        if (*s != '\\') {
            const auto* u = reinterpret_cast<const unsigned char*>(s);
            const std::size_t len = validSequence(u, static_cast<std::size_t>(end - s));
            if (len == 0) {
                appendUtf8(replacement, out);
                ++s;
            } else {
                out.append(s, len);
                s += len;
            }
            continue;
        }
        // Escapes are whole in checked text; bytes that changed since the
        // check may end in half of one, which is dropped.
        if (end - s < 2) break;
        const char e = s[1];
        s += 2;
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (end - s < 4) {
                    s = end;
                    break;
                }
                char32_t r = hex4(s);
                s += 4;
                if (r >= 0xD800 && r <= 0xDFFF) {
                    // A high surrogate pairs only with a low one right behind it;
                    // anything else leaves the next escape to be read on its own.
                    if (r <= 0xDBFF && end - s >= 6 && s[0] == '\\' && s[1] == 'u') {
                        const char32_t lo = hex4(s + 2);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                            s += 6;
                            appendUtf8(r, out);
                            break;
                        }
                    }
                    r = replacement;
                }
                appendUtf8(r, out);
                break;
            }
            default:
                out += e;
                break;  // '"', '\\', '/'
        }
    }
}

bool foldEqual(std::string_view a, std::string_view b) {
    const char *pa = a.data(), *ea = pa + a.size();
    const char *pb = b.data(), *eb = pb + b.size();
    while (pa != ea && pb != eb) {
        const auto ca = static_cast<unsigned char>(*pa), cb = static_cast<unsigned char>(*pb);
        if ((ca | cb) < 0x80) {  // both ASCII
            if (foldRune(ca) != foldRune(cb)) return false;
            ++pa;
            ++pb;
            continue;
        }
        if (foldRune(decodeRune(pa, ea)) != foldRune(decodeRune(pb, eb))) return false;
    }
    return pa == ea && pb == eb;
}

}  // namespace chainkit::json::detail
