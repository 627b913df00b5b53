// Arbitrary bytes as strings, keys and values of every number type through
// escapeString and logfmt. Checks: a text is left alone only when it needs no
// quotes; a quoted text is enclosed in double quotes, holds no raw control
// character and reads back to the input; every integer's text is its decimal
// digits, grouped exactly when the rules say, and every float's the exact value
// to three decimals; a line ends with its one line feed and carries every
// value's text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/log/format.hpp"
#include "log_values.hpp"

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

/// The logfmt text of a number: plain decimal, grouped by thousands from
/// 100000 in magnitude on for 32-bit and wider integers (big ones too, which
/// beyond 64 bits are always that large), floats with three decimals.
void checkNumber(const logfuzz::item& it, const std::string& text) {
    using logfuzz::kind;
    if (logfuzz::isInteger(it.k)) {
        const bool narrow =
            it.k == kind::i8 || it.k == kind::i16 || it.k == kind::u8 || it.k == kind::u16;
        const bool group =
            !narrow && (it.digits.size() > 6 || (it.digits.size() == 6 && it.digits >= "100000"));
        std::string want;
        if (it.neg) want.push_back('-');
        want.append(group ? logfuzz::grouped(it.digits) : it.digits);
        if (text != want) fail("integer text");
    } else if (it.k == kind::f32 || it.k == kind::f64) {
        std::string want;
        if (std::isnan(it.d)) {
            want = "NaN";
        } else if (std::isinf(it.d)) {
            want = it.d > 0 ? "+Inf" : "-Inf";
        } else {
            // The C library's %.3f: the exact value rounded half to even.
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.3f", it.d);
            want = buf;
        }
        if (text != want) fail("float text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pieces split at 0xfe bytes (see log_values.hpp); the first byte picks
    // how values are typed, the colour and the terminal flag.
    const logfuzz::input in = logfuzz::split(data, size);
    for (const std::string& p : in.pieces) checkEscape(p);

    const unsigned mode = in.mode;
    const std::vector<Value> ctx = logfuzz::values(in);
    std::string line;
    chainkit::log::logfmt(line, ctx, static_cast<int>(mode >> 4), (mode & 8) != 0);
    if (line.empty() || line.back() != '\n') fail("line without its line feed");
    // Every value's text is in the line, in order.
    std::size_t at = 0;
    for (std::size_t i = 1; i < ctx.size(); i += 2) {
        const std::string text = chainkit::log::formatLogfmtValue(ctx[i], (mode & 8) != 0);
        checkNumber(in.ctx[i], text);
        const std::size_t found = line.find(text, at);
        if (found == std::string::npos) fail("value text missing from the line");
        at = found + text.size();
    }
    return 0;
}
