#include "chainkit/metrics/prometheus/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "chainkit/metrics/exposed.hpp"
#include "chainkit/metrics/prometheus/names.hpp"

namespace chainkit::prometheus {
namespace {

using metrics::Entry;
using metrics::Kind;

template <class Int>
void appendInt(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

/// The shortest text that reads back as `v`, in the forms Prometheus reads.
void appendFloat(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

constexpr double nanosPerSecond = 1e9;

/// One family: the entries of one registry name, all of one kind, each
/// series once.
struct Family {
    std::vector<std::reference_wrapper<const Entry>> entries;
    std::string name;  // the Prometheus name before any suffix
    Kind kind;
    std::vector<std::string> names;  // what it writes, the family's first
};

/// An entry's labels as they are written; `reserved` ("le", "quantile") gets
/// a '_' in front.
std::string labelText(const Entry& e, std::string_view reserved) {
    return metrics::ExposedLabels(e.Labels, reserved);
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    /// HELP and TYPE; `what` follows the help text, to tell a meter's rates apart.
    void header(std::string_view name, std::string_view type, const Entry& first,
                std::string_view what = {}) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        AppendHelp(out_, first.Help.empty() ? first.Name : first.Help);
        out_ += what;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    /// NAME{labels,extra} and the value's text to come.
    void sample(std::string_view name, const std::string& labels, std::string_view extra = {}) {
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
    void end() { out_ += '\n'; }

    std::string& out() { return out_; }

private:
    std::string& out_;
};

void writeSummary(Writer& w, const Family& f, double scale) {
    const std::string& sum = f.names[1];
    const std::string& count = f.names[2];
    w.header(f.name, "summary", f.entries.front());
    for (const Entry& e : f.entries) {
        const std::string labels = labelText(e, "quantile");
        const metrics::AnySnapshot any = e.Snapshot();
        const metrics::HistogramSnapshot& s = f.kind == Kind::Timer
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

void writeHistogram(Writer& w, const Family& f) {
    const std::string& bucket = f.names[1];
    const std::string& sum = f.names[2];
    const std::string& count = f.names[3];
    w.header(f.name, "histogram", f.entries.front());
    for (const Entry& e : f.entries) {
        const std::string labels = labelText(e, "le");
        const auto s = std::get<metrics::BucketSnapshot>(e.Snapshot());
        const std::vector<std::uint64_t> cumulative = s.Cumulative();
        for (std::size_t i = 0; i < cumulative.size(); ++i) {
            std::string le = "le=\"";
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

void writeMeter(Writer& w, const Family& f) {
    // Each entry is read and its labels made once, for the five samples it writes.
    std::vector<metrics::MeterSnapshot> snaps;
    std::vector<std::string> labels;
    for (const Entry& e : f.entries) {
        snaps.push_back(std::get<metrics::MeterSnapshot>(e.Snapshot()));
        labels.push_back(labelText(e, {}));
    }
    const std::string& total = f.names.front();
    w.header(total, "counter", f.entries.front());
    for (std::size_t i = 0; i < snaps.size(); ++i) {
        w.sample(total, labels[i]);
        appendInt(w.out(), snaps[i].Count);
        w.end();
    }
    // In the order of the family's names after the total.
    const struct {
        std::string_view what;
        double metrics::MeterSnapshot::*rate;
    } rates[] = {{" (per second, 1-minute moving average)", &metrics::MeterSnapshot::Rate1},
                 {" (per second, 5-minute moving average)", &metrics::MeterSnapshot::Rate5},
                 {" (per second, 15-minute moving average)", &metrics::MeterSnapshot::Rate15},
                 {" (per second, mean since start)", &metrics::MeterSnapshot::RateMean}};
    for (std::size_t k = 0; k < std::size(rates); ++k) {
        const auto& r = rates[k];
        const std::string& name = f.names[k + 1];
        w.header(name, "gauge", f.entries.front(), r.what);
        for (std::size_t i = 0; i < snaps.size(); ++i) {
            w.sample(name, labels[i]);
            appendFloat(w.out(), snaps[i].*r.rate);
            w.end();
        }
    }
}

void writeFamily(Writer& w, const Family& f) {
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
            w.header(f.name, "gauge", f.entries.front());
            for (const Entry& e : f.entries) {
                w.sample(f.name, labelText(e, {}));
                const metrics::AnySnapshot s = e.Snapshot();
                if (f.kind == Kind::Gauge) {
                    appendInt(w.out(), std::get<metrics::GaugeSnapshot>(s).Value);
                } else {
                    appendFloat(w.out(), std::get<metrics::GaugeFloat64Snapshot>(s).Value);
                }
                w.end();
            }
            return;
        case Kind::Meter:
            writeMeter(w, f);
            return;
        case Kind::Histogram:
            writeSummary(w, f, 1);
            return;
        case Kind::Timer:
            writeSummary(w, f, nanosPerSecond);
            return;
        case Kind::BucketHistogram:
            writeHistogram(w, f);
            return;
    }
}

}  // namespace

void AppendText(std::string& out, std::span<const Entry> entries) {
    // Families: runs of one registry name (a name is of one kind).
    std::vector<Family> families;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].Name == entries[i].Name &&
               entries[j].Kind() == entries[i].Kind()) {
            ++j;
        }
        Family& f =
            families.emplace_back(Family{{}, MetricName(entries[i].Name), entries[i].Kind(), {}});
        f.names = metrics::ExposedNames(entries[i].Name, f.kind);
        // A registry holds no two label sets written alike; entries from
        // elsewhere may, and the first is written.
        std::set<std::string, std::less<>> series;
        for (const Entry& e : entries.subspan(i, j - i)) {
            if (series.insert(labelText(e, metrics::ReservedLabel(f.kind))).second)
                f.entries.emplace_back(e);
        }
        i = j;
    }
    std::stable_sort(families.begin(), families.end(), [](const Family& a, const Family& b) {
        return a.names.front() < b.names.front();
    });
    std::set<std::string, std::less<>> written;
    Writer w(out);
    for (const Family& f : families) {
        if (std::any_of(f.names.begin(), f.names.end(),
                        [&](const std::string& n) { return written.contains(n); })) {
            continue;
        }
        written.insert(f.names.begin(), f.names.end());
        writeFamily(w, f);
    }
}

std::string Text(const metrics::Registry& r) {
    const std::vector<Entry> entries = r.Entries();
    std::string out;
    AppendText(out, entries);
    return out;
}

}  // namespace chainkit::prometheus
