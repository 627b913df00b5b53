/*
 * Turns metric entries into Prometheus' text. families() groups neighbouring entries of one name
 * and kind, drops repeated series and sorts the groups by exposed name; appendText() then lets a
 * group through only if claim() finds its names unused, and writeFamily() picks a writer by kind.
 * A writer emits the header once and then, for a sample, calls sample(), appends the value
 * straight to w.out() and calls end(), in that order, since sample() stops just before the value.
 * The set of claimed names belongs to the caller and is what keeps two groups from writing one
 * name.
 */
#include "chainkit/metrics/prometheus/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "chainkit/metrics/exposed.hpp"
#include "chainkit/metrics/prometheus/detail/format.hpp"
#include "chainkit/metrics/prometheus/detail/writers.hpp"
#include "chainkit/metrics/prometheus/names.hpp"

namespace chainkit::prometheus {
namespace detail {

using metrics::Entry;
using metrics::Kind;

namespace {
template <class Int>
void appendInteger(std::string& out, Int v) {
    // The longest 64-bit decimals, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars has room enough and r.ec needs no check. It writes no terminator,
    // hence the append up to r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
}  // namespace

// The two overloads cover signed and unsigned 64-bit values; an argument of a narrower type such
// as int is ambiguous between them and has to be cast.
void appendInt(std::string& out, std::int64_t v) {
    appendInteger(out, v);
}
void appendInt(std::string& out, std::uint64_t v) {
    appendInteger(out, v);
}

void appendFloat(std::string& out, double v) {
    // NaN and the infinities are taken out first because to_chars would spell them "nan" and
    // "inf", not as the format does.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        // Without a precision to_chars gives the shortest text that reads back as the same double:
        // 10.0 gives "10" and 1e21 gives "1e+21". That is at most 24 characters, as in
        // -2.2250738585072014e-308.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

namespace {
std::string labelText(const metrics::Labels& ls, std::string_view reserved) {
    return metrics::ExposedLabels(ls, reserved);
}
}  // namespace

// `reserved` is the label name the calling writer adds itself ("quantile" or "le"), so that an
// entry's own label of that name can be told from it; it is empty for kinds that add none.
std::string labelText(const Entry& e, std::string_view reserved) {
    return labelText(e.Labels, reserved);
}

std::string labelText(const metrics::Labels& labels) {
    return labelText(labels, {});
}

// Only neighbours are joined, so entries of one name must arrive side by side. Otherwise they
// become two families of the same names, and appendText() writes just the first.
std::vector<Family> families(std::span<const Entry> entries) {
    // Runs of one registry name (a name is of one kind).
    std::vector<Family> out;
    // [i, j) is one run and the next starts at j: names a, a, b give [0, 2) and [2, 3).
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].Name == entries[i].Name &&
               entries[j].Kind() == entries[i].Kind()) {
            ++j;
        }
        Family& f =
            out.emplace_back(Family{{}, MetricName(entries[i].Name), entries[i].Kind(), {}});
        f.names = metrics::ExposedNames(f.name, f.kind, false);
        // A registry holds no two label sets written alike; entries from
        // elsewhere may, and the first is written.
        const std::span<const Entry> run = entries.subspan(i, j - i);
        std::vector<std::string> texts;
        texts.reserve(run.size());
        for (const Entry& e : run)
            texts.push_back(labelText(e.Labels, metrics::ReservedLabel(f.kind)));
        std::vector<std::uint32_t> order(run.size());
        // Indices are sorted instead of entries, so the run keeps its order. Texts b, a, b sort to
        // the indices 1, 0, 2; the sort is stable, so of equal texts the earliest entry comes
        // first and the later ones lose their keep flag (here index 2).
        for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
        std::vector<bool> keep(run.size(), true);
        for (std::size_t k = 1; k < order.size(); ++k)
            if (texts[order[k]] == texts[order[k - 1]]) keep[order[k]] = false;
        f.entries.reserve(run.size());
        for (std::size_t k = 0; k < run.size(); ++k)
            if (keep[k]) f.entries.emplace_back(run[k]);
        i = j;
    }
    // Stability matters for families with the same first name, such as "x.y" and "x/y": they stay
    // in input order, and the earlier one claims the name.
    std::stable_sort(out.begin(), out.end(), [](const Family& a, const Family& b) {
        return a.names.front() < b.names.front();
    });
    return out;
}

void Writer::header(std::string_view name, std::string_view type, const Entry& first,
                    std::string_view what, std::string_view unit) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    const std::string_view help = first.Help.empty() ? first.Name : first.Help;
    // OpenMetrics escapes '"' too, as in label values.
    if (openMetrics_) {
        AppendLabelValue(out_, help);
    } else {
        AppendHelp(out_, help);
    }
    // Appended after the escaping and without any of its own, so `what` must hold no backslash,
    // quote or newline.
    out_ += what;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
    if (openMetrics_ && !unit.empty()) {
        out_ += "# UNIT ";
        out_ += name;
        out_ += ' ';
        out_ += unit;
        out_ += '\n';
    }
}

// Writes the line up to the space before the value. `extra` is a finished pair placed after the
// entry's labels: labels _le="user" with extra le="1" give {_le="user",le="1"}. With both empty
// the braces are left out.
void Writer::sample(std::string_view name, const std::string& labels, std::string_view extra) {
    out_ += name;
    if (!labels.empty() || !extra.empty()) {
        out_ += '{';
        out_ += labels;
        if (!labels.empty() && !extra.empty()) out_ += ',';
        out_ += extra;
        out_ += '}';
    }
    out_ += ' ';
}

void writeGauges(Writer& w, const Family& f) {
    w.header(f.name, "gauge", f.entries.front());
    for (const Entry& e : f.entries) {
        w.sample(f.name, labelText(e, {}));
        // families() never mixes kinds in a group, so f.kind tells which alternative the snapshot
        // holds; std::get throws on a mismatch.
        const metrics::AnySnapshot s = e.Snapshot();
        if (f.kind == Kind::Gauge) {
            appendInt(w.out(), std::get<metrics::GaugeSnapshot>(s).Value);
        } else {
            appendFloat(w.out(), std::get<metrics::GaugeFloat64Snapshot>(s).Value);
        }
        w.end();
    }
}

void writeSummary(Writer& w, const Family& f) {
    constexpr double nanosPerSecond = 1e9;
    const bool timer = f.kind == Kind::Timer;
    // Durations are held in nanoseconds and written in seconds: a sum of 6000000 comes out as
    // 0.006. A plain histogram is divided by 1, which changes nothing.
    const double scale = timer ? nanosPerSecond : 1;
    const std::string sum = f.name + "_sum", count = f.name + "_count";
    // OpenMetrics wants a family's unit to be the suffix of its name, so a timer whose name
    // doesn't end in "_seconds" declares none.
    w.header(f.name, "summary", f.entries.front(), {},
             timer && f.name.ends_with("_seconds") ? "seconds" : "");
    for (const Entry& e : f.entries) {
        const std::string labels = labelText(e, "quantile");
        const metrics::AnySnapshot any = e.Snapshot();
        // s refers into `any`, which therefore has to stay alive to the end of the loop body.
        const metrics::HistogramSnapshot& s = timer
                                                  ? std::get<metrics::TimerSnapshot>(any).Durations
                                                  : std::get<metrics::HistogramSnapshot>(any);
        const std::vector<double> qs = s.Percentiles(summaryQuantiles);
        for (std::size_t i = 0; i < qs.size(); ++i) {
            std::string q = "quantile=\"";
            appendFloat(q, summaryQuantiles[i]);
            q += '"';
            w.sample(f.name, labels, q);
            appendFloat(w.out(), qs[i] / scale);
            w.end();
        }
        w.sample(sum, labels);
        // A plain histogram's sum stays an integer; through a double it could lose digits above
        // 2^53.
        if (scale == 1) {
            appendInt(w.out(), s.Sum);
        } else {
            appendFloat(w.out(), static_cast<double>(s.Sum) / scale);
        }
        w.end();
        w.sample(count, labels);
        appendInt(w.out(), s.Count);
        w.end();
    }
}

void writeMeter(Writer& w, const Family& f) {
    // Each entry is read and its labels made once, for the five samples it writes.
    std::vector<metrics::MeterSnapshot> snaps;
    std::vector<std::string> labels;
    for (const Entry& e : f.entries) {
        snaps.push_back(std::get<metrics::MeterSnapshot>(e.Snapshot()));
        labels.push_back(labelText(e, {}));
    }
    // OpenMetrics names the counter's family without the "_total" of its sample.
    const std::string total = f.name + "_total";
    w.header(w.openMetrics() ? f.name : total, "counter", f.entries.front());
    for (std::size_t i = 0; i < snaps.size(); ++i) {
        w.sample(total, labels[i]);
        appendInt(w.out(), snaps[i].Count);
        w.end();
    }
    const struct {
        std::string_view suffix, what;
        double metrics::MeterSnapshot::*rate;
    } rates[] = {
        {"_rate1", " (per second, 1-minute moving average)", &metrics::MeterSnapshot::Rate1},
        {"_rate5", " (per second, 5-minute moving average)", &metrics::MeterSnapshot::Rate5},
        {"_rate15", " (per second, 15-minute moving average)", &metrics::MeterSnapshot::Rate15},
        {"_rate_mean", " (per second, mean since start)", &metrics::MeterSnapshot::RateMean}};
    // Rates form the outer loop and entries the inner one because the lines of one family must
    // stand together under its header. snaps[i] and labels[i] belong to the same entry.
    for (const auto& r : rates) {
        const std::string name = f.name + std::string(r.suffix);
        w.header(name, "gauge", f.entries.front(), r.what);
        for (std::size_t i = 0; i < snaps.size(); ++i) {
            w.sample(name, labels[i]);
            appendFloat(w.out(), snaps[i].*r.rate);
            w.end();
        }
    }
}

}  // namespace detail

namespace {

using metrics::Entry;
using metrics::Kind;
using namespace detail;

// Leaves UpperBounds empty beside a single count, so writeHistogram()'s loop runs once and finds
// no bound at index 0, which makes that bucket +Inf.
metrics::BucketSnapshot inTextForm(const metrics::NativeSnapshot& n) {
    metrics::BucketSnapshot s;
    s.Counts = {n.Count};
    s.Count = n.Count;
    s.Sum = n.Sum;
    return s;
}

void writeHistogram(Writer& w, const Family& f) {
    // Relies on ExposedNames listing a histogram's names as family, bucket, sum, count.
    const std::string& bucket = f.names[1];
    const std::string& sum = f.names[2];
    const std::string& count = f.names[3];
    w.header(f.name, "histogram", f.entries.front());
    for (const Entry& e : f.entries) {
        const std::string labels = labelText(e, "le");
        metrics::AnySnapshot any = e.Snapshot();
        // Text has no form for native buckets: a native histogram is the
        // +Inf bucket, sum and count, as Prometheus' own clients write it.
        const metrics::BucketSnapshot s = f.kind == Kind::NativeHistogram
                                              ? inTextForm(std::get<metrics::NativeSnapshot>(any))
                                              : std::get<metrics::BucketSnapshot>(std::move(any));
        const std::vector<std::uint64_t> cumulative = s.Cumulative();
        for (std::size_t i = 0; i < cumulative.size(); ++i) {
            std::string le = "le=\"";
            // There is one more count than bounds. Bounds 0.1 and 1 with cumulative counts 0, 2, 3
            // give the lines le="0.1", le="1" and le="+Inf".
            appendFloat(le, i < s.UpperBounds.size() ? s.UpperBounds[i] : INFINITY);
            le += '"';
            w.sample(bucket, labels, le);
            appendInt(w.out(), cumulative[i]);
            w.end();
        }
        w.sample(sum, labels);
        appendFloat(w.out(), s.Sum);
        w.end();
        w.sample(count, labels);
        appendInt(w.out(), s.Count);
        w.end();
    }
}

void writeFamily(Writer& w, const Family& f) {
    // There is no default, so a new Kind needs a case here; without one its family would claim its
    // names and write nothing.
    switch (f.kind) {
        case Kind::Counter: {
            const std::string& name = f.names.front();
            w.header(name, "counter", f.entries.front());
            for (const Entry& e : f.entries) {
                w.sample(name, labelText(e, {}));
                appendInt(w.out(), std::get<metrics::CounterSnapshot>(e.Snapshot()).Count);
                w.end();
            }
            return;
        }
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
        case Kind::NativeHistogram:
            writeHistogram(w, f);
            return;
    }
}

}  // namespace

// All or nothing: the names are checked before one is inserted, so a refused family blocks no
// others. Once summary "h" holds h, h_sum and h_count, a gauge "h_count" is refused.
bool detail::claim(Written& written, const std::vector<std::string>& names) {
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return written.contains(n); })) {
        return false;
    }
    written.insert(names.begin(), names.end());
    return true;
}

void detail::appendText(std::string& out, std::span<const Entry> entries, Written& written) {
    Writer w(out, false);
    // Families arrive sorted by name, and that order decides who wins a contested one.
    for (const Family& f : detail::families(entries)) {
        if (claim(written, f.names)) writeFamily(w, f);
    }
}

void AppendText(std::string& out, std::span<const Entry> entries) {
    // A new set for each call: two calls appending to one string don't see each other's names.
    detail::Written written;
    detail::appendText(out, entries, written);
}

std::string Text(const metrics::Registry& r) {
    // The vector is kept in a local because AppendText takes a span, which doesn't own its
    // entries.
    const std::vector<Entry> entries = r.Entries();
    std::string out;
    AppendText(out, entries);
    return out;
}

}  // namespace chainkit::prometheus
