// Arbitrary key/value lists of every value type as JSON lines. Checks: the
// line is one JSON value by the JSON reader's syntax pass, followed by its one
// line feed; it is valid UTF-8 with no raw control character, as Python's json
// wants it; it starts with the "t", "lvl" and "msg" pairs; every integer is
// its plain decimal text and every finite float reads back to the same
// number, each right after its key.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/log/json.hpp"
#include "log_values.hpp"
#include "platform/json/encoder.hpp"
#include "platform/json/syntax.hpp"

namespace {

using chainkit::log::Value;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_log_json: %s\n", what);
    std::abort();
}

/// Whether `s` is UTF-8 as a strict decoder takes it: no overlong form, no
/// surrogate, nothing beyond U+10FFFF, no cut-short sequence.
bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::string quoted(std::string_view s) {
    std::string out;
    chainkit::json::Encoder(out).putString(s);
    return out;
}

/// A pair's key as the line must hold it: LOG_ERROR for one that is no
/// string, "ctx." in front until it is none of the fixed keys nor `earlier`.
std::string lineKey(const Value& k, const std::vector<std::string>& earlier) {
    const std::string* s = k.as<std::string>();
    std::string key = s ? *s : "LOG_ERROR";
    while (key == "t" || key == "lvl" || key == "msg" ||
           std::find(earlier.begin(), earlier.end(), key) != earlier.end()) {
        key.insert(0, "ctx.");
    }
    return key;
}

/// A pair's start: the comma, the quoted key and the colon.
std::string keyText(std::string_view key) {
    std::string out(1, ',');
    chainkit::json::Encoder(out).putString(key);
    out.push_back(':');
    return out;
}

/// What must follow a key's colon for a number, or empty for other values.
std::string numberText(const logfuzz::item& it) {
    using logfuzz::kind;
    if (logfuzz::isInteger(it.k)) {
        std::string out;
        if (it.neg) out.push_back('-');
        out.append(it.digits);
        return out;
    }
    if (it.k != kind::f32 && it.k != kind::f64) return {};
    if (std::isnan(it.d)) return "\"NaN\"";
    if (std::isinf(it.d)) return it.d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return "float";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const logfuzz::input in = logfuzz::split(data, size);
    chainkit::log::Record r;
    r.Time = chainkit::clock::Time::At(0, 0);
    r.Lvl = chainkit::log::Lvl{static_cast<std::intptr_t>(in.mode % 6)};
    r.Msg = in.pieces[0];
    r.Ctx = logfuzz::values(in);
    r.KeyNames = {"t", "msg", "lvl", "ctx"};
    const std::string line = chainkit::log::JSONFormat()->format(r);

    if (line.size() < 2 || line.back() != '\n') fail("line without its line feed");
    const std::string_view doc(line.data(), line.size() - 1);
    if (doc.find('\n') != std::string_view::npos) fail("raw line feed inside the line");
    if (chainkit::json::Validate(doc)) fail("not one JSON value");
    if (doc.front() != '{' || doc.back() != '}') fail("not an object");
    for (const char ch : doc) {
        if (static_cast<unsigned char>(ch) < 0x20) fail("raw control character");
    }
    if (!validUTF8(doc)) fail("not UTF-8");
    std::string fixed = R"({"t":"1970-01-01T00:00:00+0000","lvl":)";
    fixed.append(quoted(r.Lvl.String()));
    fixed.append(R"(,"msg":)");
    fixed.append(quoted(r.Msg));
    if (!doc.starts_with(fixed)) fail("fixed pairs");

    // Each pair in order: its key, a colon, and for numbers their text.
    std::size_t at = fixed.size();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < r.Ctx.size(); i += 2) keys.push_back(lineKey(r.Ctx[i], keys));
    for (std::size_t i = 0; i < r.Ctx.size(); i += 2) {
        const std::string key = keyText(keys[i / 2]);
        if (doc.compare(at, key.size(), key) != 0) fail("key missing in order");
        at += key.size();
        // An odd list's last key has no value: the format writes null.
        static const logfuzz::item missing{Value(), logfuzz::kind::absent, false, "", 0};
        const logfuzz::item& v = i + 1 < in.ctx.size() ? in.ctx[i + 1] : missing;
        const std::string want = i + 1 < in.ctx.size() ? numberText(v) : "null";
        if (want == "float") {
            // Each width reads back as itself from its shortest text.
            double back = 0;
            const char* end = nullptr;
            if (v.k == logfuzz::kind::f32) {
                float f = 0;
                const auto res = std::from_chars(doc.data() + at, doc.data() + doc.size(), f);
                if (res.ec != std::errc()) fail("float does not read back");
                back = f;
                end = res.ptr;
            } else {
                const auto res = std::from_chars(doc.data() + at, doc.data() + doc.size(), back);
                if (res.ec != std::errc()) fail("float does not read back");
                end = res.ptr;
            }
            if (back != v.d || std::signbit(back) != std::signbit(v.d)) {
                fail("float does not read back");
            }
            at = static_cast<std::size_t>(end - doc.data());
        } else if (!want.empty()) {
            if (doc.compare(at, want.size(), want) != 0) fail("integer text");
            at += want.size();
        } else {
            // Skip the value: up to the next key of ours.
            const std::size_t next = i + 2 < r.Ctx.size() ? std::string::npos : doc.size() - 1;
            if (next != std::string::npos) {
                at = next;
            } else {
                const std::size_t f = doc.find(keyText(keys[i / 2 + 1]), at);
                if (f == std::string::npos) fail("next key missing");
                at = f;
            }
        }
    }
    if (at != doc.size() - 1) fail("text after the last pair");
    return 0;
}
