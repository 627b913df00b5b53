/*
 * Turns a registry's entries into OpenMetrics text, one family at a time. families() groups the
 * entries, ExposedNames gives the sample names of a family, claim() decides whether those names
 * are still free, and writeFamily picks the writer for the kind. The writers for counters and
 * bucketed histograms read exemplars before counts, so that an exemplar's event is not missing
 * from the count beside it. `Written` carries the names already taken, so several sources can
 * share one text, and the closing "# EOF" is added outside the shared part.
 */
#include "chainkit/metrics/prometheus/openmetrics.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "chainkit/metrics/exposed.hpp"
#include "chainkit/metrics/prometheus/detail/format.hpp"
#include "chainkit/metrics/prometheus/detail/writers.hpp"
#include "chainkit/metrics/prometheus/names.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

using metrics::Entry;
using metrics::Kind;
using namespace detail;

// Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx): "é", two bytes, counts as
// 1.
std::size_t runes(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

/// " # {labels} value timestamp" after a sample, if the labels as written
/// stay within OpenMetrics' bound (mapping a name can lengthen it).
void appendExemplar(std::string& out, const std::optional<metrics::Exemplar>& e) {
    if (!e) return;
    std::size_t n = 0;
    // Names are measured after mapping: "1a" is written "_1a" and so takes 3 characters, not 2. An
    // exemplar that ends up over the bound is dropped whole, and the sample stands without it.
    for (const metrics::Label& l : e->Labels) n += runes(LabelName(l.Name)) + runes(l.Value);
    if (n > metrics::maxExemplarRunes) return;
    out += " # {";
    out += labelText(e->Labels);
    out += "} ";
    appendFloat(out, e->Value);
    out += ' ';
    appendFloat(out, e->Timestamp);
}

// `names` holds the family, its total and its created sample, in that order.
void writeCounter(Writer& w, const Family& f, const std::vector<std::string>& names) {
    // Exemplars before counts: every exemplar was counted before, so the
    // count read after holds it.
    std::vector<std::optional<metrics::Exemplar>> exemplars;
    for (const Entry& e : f.entries)
        exemplars.push_back(std::get<metrics::Counter>(e.Metric).LastExemplar());
    std::vector<std::int64_t> counts;
    for (const Entry& e : f.entries)
        counts.push_back(std::get<metrics::CounterSnapshot>(e.Snapshot()).Count);
    // A family has a single TYPE line, so one negative count turns all its samples to unknown,
    // without exemplars or creation times. The check uses the same counts that are then written,
    // so a Dec in between cannot put a negative value under a counter.
    if (std::any_of(counts.begin(), counts.end(), [](std::int64_t c) { return c < 0; })) {
        const std::string& total = names[1];
        w.header(total, "unknown", f.entries.front());
        for (std::size_t i = 0; i < counts.size(); ++i) {
            w.sample(total, labelText(f.entries[i], {}));
            appendInt(w.out(), counts[i]);
            w.end();
        }
        return;
    }
    w.header(names[0], "counter", f.entries.front());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto& c = std::get<metrics::Counter>(f.entries[i].get().Metric);
        const std::string labels = labelText(f.entries[i], {});
        w.sample(names[1], labels);
        appendInt(w.out(), counts[i]);
        appendExemplar(w.out(), exemplars[i]);
        w.end();
        w.sample(names[2], labels);
        appendFloat(w.out(), c.Created());
        w.end();
    }
}

/// A histogram's NAME_sum and NAME_count (`names[2]`, `names[3]`). A sum is a
/// counter in OpenMetrics, never below zero, and a count comes only with a
/// sum: below zero, the +Inf bucket alone counts.
void writeSumAndCount(Writer& w, const std::vector<std::string>& names, const std::string& labels,
                      double sum, std::uint64_t count) {
    if (sum < 0) return;
    w.sample(names[2], labels);
    appendFloat(w.out(), sum);
    w.end();
    w.sample(names[3], labels);
    appendInt(w.out(), count);
    w.end();
}

void writeHistogram(Writer& w, const Family& f, const std::vector<std::string>& names) {
    w.header(f.name, "histogram", f.entries.front());
    for (const Entry& e : f.entries) {
        const auto& h = std::get<metrics::BucketHistogram>(e.Metric);
        // Naming "le" here keeps the bucket label unique: a metric's own "le" label comes out as
        // "_le".
        const std::string labels = labelText(e, "le");
        // Exemplars first: every one was counted before, so the counts after
        // hold it.
        const std::vector<std::optional<metrics::Exemplar>> ex = h.Exemplars();
        const metrics::BucketSnapshot s = h.Snapshot();
        const std::vector<std::uint64_t> cumulative = s.Cumulative();
        // `Cumulative` has one entry more than `UpperBounds`: with bounds {0.1, 1} the index 2 is
        // past the end and is written as +Inf.
        for (std::size_t i = 0; i < cumulative.size(); ++i) {
            std::string le = "le=\"";
            appendFloat(le, i < s.UpperBounds.size() ? s.UpperBounds[i] : INFINITY);
            le += '"';
            w.sample(names[1], labels, le);
            appendInt(w.out(), cumulative[i]);
            if (i < ex.size()) appendExemplar(w.out(), ex[i]);
            w.end();
        }
        writeSumAndCount(w, names, labels, s.Sum, s.Count);
        w.sample(names[4], labels);
        appendFloat(w.out(), h.Created());
        w.end();
    }
}

/// Text has no form for native buckets: the +Inf bucket, sum and count, as
/// in text 0.0.4.
void writeNative(Writer& w, const Family& f, const std::vector<std::string>& names) {
    w.header(f.name, "histogram", f.entries.front());
    for (const Entry& e : f.entries) {
        const metrics::NativeSnapshot s = std::get<metrics::NativeHistogram>(e.Metric).Snapshot();
        const std::string labels = labelText(e, "le");
        w.sample(names[1], labels, "le=\"+Inf\"");
        appendInt(w.out(), s.Count);
        w.end();
        writeSumAndCount(w, names, labels, s.Sum, s.Count);
    }
}

void writeFamily(Writer& w, const Family& f, const std::vector<std::string>& names) {
    switch (f.kind) {
        case Kind::Counter:
            writeCounter(w, f, names);
            return;
        case Kind::Gauge:
        case Kind::GaugeFloat64:
            writeGauges(w, f);
            return;
        case Kind::Meter:
            writeMeter(w, f);
            return;
        case Kind::Histogram:
        case Kind::Timer:
            writeSummary(w, f);
            return;
        case Kind::BucketHistogram:
            writeHistogram(w, f, names);
            return;
        case Kind::NativeHistogram:
            writeNative(w, f, names);
            return;
    }
}

}  // namespace

// A family is written only if claim() accepts its names, so a name already in `written` is not put
// out a second time; the caller keeps `written` across calls to extend that over other sources. No
// "# EOF" here, because more families may follow.
void detail::appendOpenMetrics(std::string& out, std::span<const Entry> entries, Written& written) {
    Writer w(out, true);
    for (const Family& f : families(entries)) {
        const std::vector<std::string> names = metrics::ExposedNames(f.name, f.kind, true);
        if (claim(written, names)) writeFamily(w, f, names);
    }
}

void AppendOpenMetrics(std::string& out, std::span<const Entry> entries) {
    Written written;
    detail::appendOpenMetrics(out, entries, written);
    out += "# EOF\n";
}

std::string OpenMetrics(const metrics::Registry& r) {
    // Kept in a variable because the families refer to the entries instead of copying them; the
    // vector must outlive the writing.
    const std::vector<Entry> entries = r.Entries();
    std::string out;
    AppendOpenMetrics(out, entries);
    return out;
}

}  // namespace chainkit::prometheus
