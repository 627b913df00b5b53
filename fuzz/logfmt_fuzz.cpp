// Arbitrary bytes as strings, keys and values through escapeString and logfmt.
// Checks: a text is left alone only when it needs no quotes; a quoted text is
// enclosed in double quotes, holds no raw control character and reads back to
// the input; a line ends with its one line feed and carries every value's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/log/format.hpp"

namespace {

using chainkit::log::Value;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_logfmt: %s\n", what);
    std::abort();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the escapes write lowercase only
}

void putUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

/// Reads a quoted text back; fails on anything the quoting never writes.
std::string unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("quoted text not in quotes");
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const char c = q[i];
        if (c == '"') fail("raw double quote inside quotes");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == q.size()) fail("lone backslash at the end");
        const char e = q[i];
        const char* simple = std::strchr("abtnvfr", e);
        if (e == '"' || e == '\\') {
            out += e;
        } else if (simple != nullptr && e != '\0') {
            out += static_cast<char>(7 + (simple - "abtnvfr"));
        } else if (e == 'x' || e == 'u' || e == 'U') {
            const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (i + n >= q.size()) fail("short escape");
            std::uint32_t v = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                const int h = hexValue(q[i + k]);
                if (h < 0) fail("bad hex digit in escape");
                v = v << 4 | static_cast<std::uint32_t>(h);
            }
            i += n;
            if (e == 'x') {
                out += static_cast<char>(v);
            } else {
                putUtf8(out, v);
            }
        } else {
            fail("unknown escape");
        }
    }
    return out;
}

bool plain(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < '#' || c > '~' || c == '=') return false;
    }
    return true;
}

void checkEscape(const std::string& s) {
    const std::string e = chainkit::log::escapeString(s);
    if (plain(s)) {
        if (e != s) fail("plain text was changed");
        return;
    }
    for (const char ch : e) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) fail("raw control character in quoted text");
    }
    if (unquote(e) != s) fail("quoted text does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pieces split at 0xfe bytes: each one a string; the first byte picks how
    // values are typed.
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (i == in.size() || static_cast<unsigned char>(in[i]) == 0xfe) {
            pieces.emplace_back(in.substr(start, i - start));
            start = i + 1;
        }
    }
    for (const std::string& p : pieces) checkEscape(p);

    const unsigned mode = size > 0 ? data[0] : 0;
    std::vector<Value> ctx;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        if (i % 2 == 0 && (mode & 1) && p.size() == 1) {
            ctx.emplace_back(static_cast<int>(p[0]));  // a key that is no string
        } else if (i % 2 == 1 && (mode & 2) && p.size() == 8) {
            double d;
            std::memcpy(&d, p.data(), 8);
            ctx.emplace_back(d);
        } else if (i % 2 == 1 && (mode & 4) && p.size() == 8) {
            std::int64_t n;
            std::memcpy(&n, p.data(), 8);
            ctx.emplace_back(n);
        } else {
            ctx.emplace_back(p);
        }
    }
    std::string line;
    chainkit::log::logfmt(line, ctx, static_cast<int>(mode >> 4), (mode & 8) != 0);
    if (line.empty() || line.back() != '\n') fail("line without its line feed");
    // Every value's text is in the line, in order.
    std::size_t at = 0;
    for (std::size_t i = 1; i < ctx.size(); i += 2) {
        const std::string text = chainkit::log::formatLogfmtValue(ctx[i], (mode & 8) != 0);
        const std::size_t found = line.find(text, at);
        if (found == std::string::npos) fail("value text missing from the line");
        at = found + text.size();
    }
    return 0;
}
