// Arbitrary bytes as a metric name, a label name, a label value and a HELP
// text. Checks: a mapped name always satisfies Prometheus' rules for label
// names (the stricter ones, which metric names are mapped onto too), a name
// that does already is kept, and mapping twice changes nothing more; an escaped
// value or text holds no raw line feed (nor, in a label value, a raw '"'), is
// valid UTF-8, and reads back, by the format's own unescaping, to the input
// with every byte that begins no valid UTF-8 sequence (utf8proc decides, not
// the code under test) replaced by U+FFFD.
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "chainkit/metrics/prometheus/names.hpp"

namespace {

namespace prom = chainkit::prometheus;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_prometheus_names: %s\n", what);
    std::abort();
}

/// The length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t validPrefix(std::string_view s) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                                static_cast<utf8proc_ssize_t>(s.size()), &cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string withReplacements(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = validPrefix(s);
        out += n == 0 ? std::string_view("\xef\xbf\xbd") : s.substr(0, n);
        s.remove_prefix(n == 0 ? 1 : n);
    }
    return out;
}

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = validPrefix(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

/// What a reader of the text format makes of an escaped text; nothing for
/// a text no reader takes.
std::optional<std::string> unescape(std::string_view s, bool label) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n' || (label && c == '"')) return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case '"':
                if (!label) return std::nullopt;
                out += '"';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

void checkName(std::string_view in, std::string (*map)(std::string_view)) {
    const std::string name = map(in);
    if (!prom::ValidLabelName(name) || !prom::ValidMetricName(name))
        fail("a mapped name breaks the rules");
    if (map(name) != name) fail("mapping a mapped name changes it");
    if (prom::ValidLabelName(in) != (name == in))
        fail("a valid name is changed, or an invalid one kept");
    if (prom::ValidLabelName(in) && !prom::ValidMetricName(in))
        fail("a valid label name is no valid metric name");
    // The rules, checked here on their own.
    if (name.empty() || name.starts_with("__") || (name[0] >= '0' && name[0] <= '9'))
        fail("a mapped name is empty, begins with \"__\" or with a digit");
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) fail("a mapped name holds a byte the rules do not allow");
    }
}

void checkEscape(std::string_view in, void (*append)(std::string&, std::string_view), bool label) {
    std::string out = "x";
    append(out, in);
    const std::string_view escaped = std::string_view(out).substr(1);
    if (out[0] != 'x') fail("appending changed what the buffer held");
    if (!validUtf8(escaped)) fail("an escaped text is not valid UTF-8");
    const std::optional<std::string> back = unescape(escaped, label);
    if (!back) fail("an escaped text does not read back");
    if (*back != withReplacements(in)) fail("an escaped text reads back to another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    checkName(in, prom::MetricName);
    checkName(in, prom::LabelName);
    checkEscape(in, prom::AppendLabelValue, true);
    checkEscape(in, prom::AppendHelp, false);
    return 0;
}
