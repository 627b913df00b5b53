/*
 * Chooses an exposition format from an Accept header and writes a registry's metrics in it. Parser
 * splits the header into ranges, Negotiate scores the candidates table against them, and the
 * winning row gives both the format RenderExposition branches on and the content type it returns.
 * The ranges are views into the header and live only within one Negotiate call, while the content
 * types are static text that may outlive it. A header that yields no usable range still gets text
 * 0.0.4.
 */
#include "chainkit/metrics/prometheus/exposition.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "chainkit/metrics/prometheus/detail/writers.hpp"
#include "chainkit/metrics/prometheus/openmetrics.hpp"
#include "chainkit/metrics/prometheus/process.hpp"
#include "chainkit/metrics/prometheus/protobuf.hpp"

namespace chainkit::prometheus {
namespace {

// ASCII only, so the comparison does not change with the process's locale.
char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

/// One media range of an Accept header.
struct Range {
    std::string_view type, subtype;
    // Names are views into the header; values are owned, since undoing escapes can give text the
    // header does not contain.
    std::vector<std::pair<std::string_view, std::string>> params;  // without q
    // Whole thousandths keep weights exact, which the equality test in Negotiate relies on. A
    // range without q counts as 1000.
    int weight = 1000;                                             // q in thousandths
    std::size_t position = 0;

    /// The value of parameter `name`, if given.
    const std::string* param(std::string_view name) const {
        // The first of repeated parameters wins. Only the name ignores case; callers compare the
        // value exactly.
        for (const auto& [n, v] : params)
            if (iequal(n, name)) return &v;
        return nullptr;
    }
};

// A single forward pass: `i_` never moves back, and a failed range() leaves it where parsing
// stopped, for skipToComma() to carry on from.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    /// Every range that parses, in order.
    std::vector<Range> ranges() {
        std::vector<Range> out;
        while (true) {
            while (i_ < s_.size() && (s_[i_] == ',' || ows(s_[i_]))) ++i_;
            if (i_ == s_.size()) return out;
            std::optional<Range> r = range();
            if (r) {
                // Counts only the ranges that parsed, so a malformed one leaves no gap.
                r->position = out.size();
                out.push_back(std::move(*r));
            } else {
                skipToComma();
            }
        }
    }

private:
    static bool ows(char c) noexcept { return c == ' ' || c == '\t'; }
    static bool tchar(char c) noexcept {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }
    void skipOws() noexcept {
        while (i_ < s_.size() && ows(s_[i_])) ++i_;
    }
    std::string_view token() noexcept {
        const std::size_t start = i_;
        while (i_ < s_.size() && tchar(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    /// A quoted string's content, its escapes undone; nullopt if unterminated.
    std::optional<std::string> quoted() {
        // The caller must stand on the opening quote, which the loop's first step passes over.
        std::string out;
        for (++i_; i_ < s_.size(); ++i_) {
            if (s_[i_] == '"') {
                ++i_;
                return out;
            }
            // Steps onto the escaped character and keeps it as it is, so \" does not end the
            // string. A backslash at the very end leaves the string unterminated.
            if (s_[i_] == '\\' && ++i_ == s_.size()) break;
            out += s_[i_];
        }
        return std::nullopt;
    }
    /// Past the next ',' outside quotes.
    void skipToComma() {
        while (i_ < s_.size() && s_[i_] != ',') {
            if (s_[i_] == '"') {
                // An unterminated quote has used up the rest of the header, so no comma is left to
                // find.
                if (!quoted()) return;
            } else {
                ++i_;
            }
        }
    }
    /// RFC 9110's qvalue in thousandths: "0" or "1", then up to three decimals.
    static std::optional<int> qvalue(std::string_view v) {
        if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
        int q = (v[0] - '0') * 1000;
        if (v.size() == 1) return q;
        if (v[1] != '.' || v.size() > 5) return std::nullopt;
        // Each decimal is worth a tenth of the one before: "0.25" gives 0 + 200 + 50 = 250. The
        // length check above allows three at most, so the scale never reaches 0 while digits
        // remain.
        int scale = 100;
        for (const char c : v.substr(2)) {
            if (c < '0' || c > '9') return std::nullopt;
            q += (c - '0') * scale;
            scale /= 10;
        }
        // A leading 1 allows only zeros after it: "1.000" gives 1000, "1.001" gives 1001 and is
        // refused.
        return q <= 1000 ? std::optional<int>(q) : std::nullopt;
    }

    std::optional<Range> range() {
        Range r;
        r.type = token();
        if (r.type.empty() || i_ == s_.size() || s_[i_] != '/') return std::nullopt;
        ++i_;
        r.subtype = token();
        if (r.subtype.empty() || (r.type == "*" && r.subtype != "*")) return std::nullopt;
        while (true) {
            skipOws();
            // Leaves the comma unread; ranges() skips it before the next range.
            if (i_ == s_.size() || s_[i_] == ',') return r;
            if (s_[i_] != ';') return std::nullopt;
            ++i_;
            skipOws();
            const std::string_view name = token();
            if (name.empty() || i_ == s_.size() || s_[i_] != '=') return std::nullopt;
            ++i_;
            std::string value;
            if (i_ < s_.size() && s_[i_] == '"') {
                std::optional<std::string> q = quoted();
                if (!q) return std::nullopt;
                value = std::move(*q);
            } else {
                value = std::string(token());
            }
            if (iequal(name, "q")) {
                const std::optional<int> q = qvalue(value);
                // A bad weight drops the whole range rather than falling back to 1000.
                if (!q) return std::nullopt;
                r.weight = *q;
            } else {
                r.params.emplace_back(name, std::move(value));
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

/// A media type this package can answer with.
struct Candidate {
    prometheus::Format format;
    std::string_view type, subtype, contentType;
    /// Whether a range naming this type exactly asks for this version of it.
    bool (*fits)(const Range&);
};

bool versionIs(const Range& r, std::string_view want, bool orNone) {
    const std::string* v = r.param("version");
    return v ? *v == want : orNone;
}

constexpr Candidate candidates[] = {
    {Format::Text, "text", "plain", textContentType,
     [](const Range& r) { return versionIs(r, "0.0.4", true); }},
    {Format::OpenMetrics, "application", "openmetrics-text", openMetricsContentType,
     [](const Range& r) { return versionIs(r, "1.0.0", true); }},
    {Format::OpenMetrics, "application", "openmetrics-text",
     "application/openmetrics-text; version=0.0.1; charset=utf-8",
     [](const Range& r) { return versionIs(r, "0.0.1", false); }},
    {Format::Protobuf, "application", "vnd.google.protobuf",
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
     "encoding=delimited",
     [](const Range& r) {
         const std::string* proto = r.param("proto");
         const std::string* encoding = r.param("encoding");
         return proto && *proto == "io.prometheus.client.MetricFamily" && encoding &&
                *encoding == "delimited";
     }},
};

/// How specifically `r` names `c`: 3 exactly, 2 by "type/*", 1 by "*/*", 0 not.
int specificity(const Range& r, const Candidate& c) {
    if (r.type == "*") return 1;
    if (!iequal(r.type, c.type)) return 0;
    if (r.subtype == "*") return 2;
    return iequal(r.subtype, c.subtype) && c.fits(r) ? 3 : 0;
}

constexpr Format offered[] = {Format::Text, Format::OpenMetrics, Format::Protobuf};

}  // namespace

std::span<const Format> OfferedFormats() noexcept {
    return offered;
}

Negotiation Negotiate(std::string_view accept, std::span<const Format> formats) {
    const std::vector<Range> ranges = Parser(accept).ranges();
    struct Score {
        int weight = -1, specificity = 0;
        std::size_t position = 0;
    };
    const Candidate* best = nullptr;
    Score bestScore;
    for (const Candidate& c : candidates) {
        if (std::find(formats.begin(), formats.end(), c.format) == formats.end()) continue;
        // The most specific range that names the type decides its weight.
        Score s;
        for (const Range& r : ranges) {
            const int sp = specificity(r, c);
            // Strictly greater, so of two equally specific ranges the earlier one sets the weight.
            if (sp > s.specificity) s = {r.weight, sp, r.position};
        }
        if (s.specificity == 0 || s.weight <= 0) continue;
        // Weight decides first, then specificity, then position. For
        // "application/openmetrics-text, text/plain" both score 1000 and 3, and OpenMetrics wins
        // by position 0 against 1.
        if (!best || s.weight > bestScore.weight ||
            (s.weight == bestScore.weight &&
             (s.specificity > bestScore.specificity ||
              (s.specificity == bestScore.specificity && s.position < bestScore.position)))) {
            best = &c;
            bestScore = s;
        }
    }
    // The default is text 0.0.4, even when `formats` does not list it.
    if (!best) return {};
    return {best->format, best->contentType};
}

std::string_view RenderExposition(const metrics::Registry& r, std::string_view accept,
                                  std::string& body, const ExpositionOptions& options) {
    const Negotiation n = Negotiate(accept, OfferedFormats());
    const std::vector<metrics::Entry> entries = r.Entries();
    // Shared by both append calls below. The registry's families go first, so a process family
    // whose name is already taken is left out.
    detail::Written written;
    body.clear();
    std::optional<ProcessStats> stats;
    if (options.ProcessMetrics) {
        auto [s, err] = ReadProcessStats();
        // A failed read leaves `stats` empty, and the scrape goes on with the registry's metrics
        // alone.
        if (!err) stats = s;
    }
    if (n.Format == Format::Protobuf) {
        detail::appendProtobuf(body, entries, written);
        if (stats) detail::appendProcess(body, *stats, Format::Protobuf, written);
    } else if (n.Format == Format::OpenMetrics) {
        detail::appendOpenMetrics(body, entries, written);
        if (stats) detail::appendProcess(body, *stats, Format::OpenMetrics, written);
        // Must come after the process families, since it closes the exposition; appendOpenMetrics
        // leaves it out for that reason.
        body += "# EOF\n";
    } else {
        detail::appendText(body, entries, written);
        if (stats) detail::appendProcess(body, *stats, Format::Text, written);
    }
    return n.ContentType;
}

std::string_view RenderExposition(const metrics::Registry& r, std::string_view accept,
                                  std::string& body) {
    return RenderExposition(r, accept, body, ExpositionOptions());
}

}  // namespace chainkit::prometheus
