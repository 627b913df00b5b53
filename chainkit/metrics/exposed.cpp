/*
 * Turns registry names, labels and texts into the strings that the exposition formats write.
 * ExposedName is the base: family names and label names both pass through it, so two registry
 * names that would be written alike come out as equal strings that a caller can compare. Label
 * sets go through ExposedLabelPairs, which maps, sorts and drops duplicates, and ExposedLabels
 * then joins and escapes its pairs. ShowMetric shares only the escaping of values and leaves names
 * unmapped. No function keeps state between calls.
 */
#include "chainkit/metrics/exposed.hpp"

#include <algorithm>

#include "chainkit/log/text.hpp"

namespace chainkit::metrics {
namespace {

// Spelled out as ASCII ranges, so no locale has a say and bytes of 0x80 and up are refused whether
// char is signed or not. Digits pass even in front; ExposedName deals with that.
constexpr bool nameByte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
}

constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

std::string ExposedName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 1);
    for (const char c : name) out += nameByte(c) ? c : '_';
    // Must run before the cut below, which needs a non-empty string: "" becomes "_" and "5xx"
    // becomes "_5xx".
    if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
    // npos counts as more than 1, so a name of underscores alone enters the branch too: "___"
    // loses two and leaves "_", while "__a" has its first other byte at 2, loses one and leaves
    // "_a".
    const std::size_t underscores = out.find_first_not_of('_');
    if (underscores > 1)
        out.erase(0, underscores == std::string::npos ? out.size() - 1 : underscores - 1);
    return out;
}

std::vector<std::string> ExposedNames(std::string_view name, Kind k, bool openMetrics) {
    const std::string n = ExposedName(name);
    switch (k) {
        case Kind::Counter: {
            // OpenMetrics names the family without "_total" and adds "_created".
            const std::string base = n.ends_with("_total") ? n.substr(0, n.size() - 6) : n;
            // The suffix was stripped and is put back, so counters "x" and "x_total" both give
            // "x_total" here and can be seen to collide.
            if (!openMetrics) return {base + "_total"};
            return {base, base + "_total", base + "_created"};
        }
        case Kind::Gauge:
        case Kind::GaugeFloat64:
            return {n};
        case Kind::Meter: {
            std::vector<std::string> out = {n + "_total", n + "_rate1", n + "_rate5", n + "_rate15",
                                            n + "_rate_mean"};
            // OpenMetrics names the counter's family without "_total".
            if (openMetrics) out.insert(out.begin(), n);
            return out;
        }
        case Kind::Histogram:
        case Kind::Timer:
            return {n, n + "_sum", n + "_count"};
        case Kind::BucketHistogram:
            if (openMetrics) return {n, n + "_bucket", n + "_sum", n + "_count", n + "_created"};
            return {n, n + "_bucket", n + "_sum", n + "_count"};
        case Kind::NativeHistogram:
            return {n, n + "_bucket", n + "_sum", n + "_count"};
    }
    return {n};
}

std::vector<std::string> ExposedNames(std::string_view name, Kind k) {
    // Text's, then what OpenMetrics adds.
    std::vector<std::string> out = ExposedNames(name, k, false);
    // A counter "x" gives x_total from the text format, then x and x_created from here; the second
    // x_total is skipped.
    for (std::string& n : ExposedNames(name, k, true))
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
    return out;
}

// The views are of string literals and never dangle. An empty one turns off the reserved check in
// ExposedLabelPairs.
std::string_view ReservedLabel(Kind k) noexcept {
    switch (k) {
        case Kind::BucketHistogram:
        case Kind::NativeHistogram:
            return "le";
        case Kind::Histogram:
        case Kind::Timer:
            return "quantile";
        default:
            return {};
    }
}

// The values in the result are views into `labels`, which must outlive it.
std::vector<std::pair<std::string, std::string_view>> ExposedLabelPairs(
    const Labels& labels, std::string_view reserved, std::pair<std::string, std::string>* clash) {
    const auto mapped = [&](const Label& l) {
        std::string name = ExposedName(l.Name);
        // Compared after mapping, so the new name can itself clash: with "le" reserved, labels
        // "le" and "_le" both end up as "_le".
        if (!reserved.empty() && name == reserved) name.insert(name.begin(), '_');
        return name;
    };
    std::vector<std::pair<std::string, std::string_view>> out;
    out.reserve(labels.size());
    for (const Label& l : labels) out.emplace_back(mapped(l), l.Value);
    // Stable: of names that map onto one, the first in `labels` stays.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
    const auto dup = std::adjacent_find(out.begin(), out.end(), same);
    if (dup == out.end()) return out;
    // A clash already in the pair is kept, so a caller may pass the same pair for several label
    // sets and get the first.
    if (clash && clash->first.empty()) {
        // The first two of `labels` written as the first name met twice.
        std::vector<std::string> names;
        // `out` no longer has the registry names, so `labels` is mapped again. adjacent_find has
        // shown that at least two labels map onto this name, so names[0] and names[1] exist.
        for (const Label& l : labels)
            if (names.size() < 2 && mapped(l) == dup->first) names.push_back(l.Name);
        *clash = {names[0], names[1]};
    }
    // Everything before `dup` is already distinct, so the pass can start there.
    out.erase(std::unique(dup, out.end(), same), out.end());
    return out;
}

std::string ExposedLabels(const Labels& labels, std::string_view reserved,
                          std::pair<std::string, std::string>* clash) {
    std::string out;
    for (const auto& [name, value] : ExposedLabelPairs(labels, reserved, clash)) {
        out += out.empty() ? "" : ",";
        out += name;
        out += "=\"";
        AppendExposedText(out, value, true);
        out += '"';
    }
    return out;
}

void AppendExposedText(std::string& out, std::string_view s, bool quote) {
    out.reserve(out.size() + s.size());
    while (!s.empty()) {
        // Unsigned, since a signed char would never reach 0x80.
        const auto c = static_cast<unsigned char>(s.front());
        if (c >= 0x80) {
            const log::text::rune r = log::text::decodeRune(s);
            // A sequence that does not decode uses up one byte, so the loop moves on and each such
            // byte gets its own U+FFFD.
            const std::size_t len = r.len == 0 ? 1 : r.len;
            out += r.len == 0 ? replacement : s.substr(0, len);
            s.remove_prefix(len);
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(1);
    }
}

std::string ShowMetric(std::string_view name, const Labels& labels) {
    std::string out = "\"";
    out += name;
    out += '"';
    if (labels.empty()) return out;
    out += '{';
    for (const Label& l : labels) {
        // A label ends in a quote, so '{' is last only before the first one.
        if (out.back() != '{') out += ',';
        out += l.Name;
        out += "=\"";
        AppendExposedText(out, l.Value, true);
        out += '"';
    }
    out += '}';
    return out;
}

}  // namespace chainkit::metrics
