// The protobuf exposition, encoded by hand: a handful of message kinds, and
// the wire format is varints, fixed 64-bit doubles and length prefixes.
// Field numbers are those of io.prometheus.client's metrics.proto.

#include "chainkit/metrics/prometheus/protobuf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "chainkit/metrics/prometheus/names.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

using metrics::Entry;
using metrics::Kind;

enum Type : std::uint64_t { counter = 0, gauge = 1, summary = 2, histogram = 4 };

void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}
void tag(std::string& out, unsigned field, unsigned wire) {
    varint(out, std::uint64_t{field} << 3 | wire);
}
void uintField(std::string& out, unsigned field, std::uint64_t v) {
    tag(out, field, 0);
    varint(out, v);
}
void sintField(std::string& out, unsigned field, std::int64_t v) {
    tag(out, field, 0);
    varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
void doubleField(std::string& out, unsigned field, double d) {
    tag(out, field, 1);
    const auto b = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(b >> (8 * i));
}
void bytesField(std::string& out, unsigned field, std::string_view s) {
    tag(out, field, 2);
    varint(out, s.size());
    out += s;
}

/// An entry's labels, mapped, sorted and each name once, as text writes them.
std::vector<std::pair<std::string, std::string>> labelsOf(const Entry& e,
                                                          std::string_view reserved) {
    std::vector<std::pair<std::string, std::string>> ls;
    for (const metrics::Label& l : e.Labels) {
        std::string name = LabelName(l.Name);
        if (!reserved.empty() && name == reserved) name.insert(name.begin(), '_');
        ls.emplace_back(std::move(name), l.Value);
    }
    std::stable_sort(ls.begin(), ls.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ls.erase(std::unique(ls.begin(), ls.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             ls.end());
    return ls;
}

/// A Metric message: the labels, then the value's message `body` as field `field`.
std::string metric(const Entry& e, std::string_view reserved, unsigned field,
                   const std::string& body) {
    std::string m, pair;
    for (const auto& [name, value] : labelsOf(e, reserved)) {
        pair.clear();
        bytesField(pair, 1, name);
        bytesField(pair, 2, value);
        bytesField(m, 1, pair);
    }
    bytesField(m, field, body);
    return m;
}

std::string valueOf(double v) {
    std::string s;
    doubleField(s, 1, v);
    return s;
}

std::string summaryOf(const metrics::HistogramSnapshot& s, double scale) {
    std::string out, q;
    uintField(out, 1, static_cast<std::uint64_t>(s.Count));
    doubleField(out, 2, static_cast<double>(s.Sum) / scale);
    const std::vector<double> qs = s.Percentiles(summaryQuantiles);
    for (std::size_t i = 0; i < qs.size(); ++i) {
        q.clear();
        doubleField(q, 1, summaryQuantiles[i]);
        doubleField(q, 2, qs[i] / scale);
        bytesField(out, 3, q);
    }
    return out;
}

std::string bucketsOf(const metrics::BucketSnapshot& s) {
    std::string out, b;
    uintField(out, 1, s.Count);
    doubleField(out, 2, s.Sum);
    const std::vector<std::uint64_t> cumulative = s.Cumulative();
    for (std::size_t i = 0; i < s.UpperBounds.size(); ++i) {
        b.clear();
        uintField(b, 1, cumulative[i]);
        doubleField(b, 2, s.UpperBounds[i]);
        bytesField(out, 3, b);
    }
    return out;
}

/// Spans and deltas of dense counts from index `offset`: runs of buckets
/// that hold values, a gap of up to two empty ones kept inside a span
/// (cheaper than a new span).
void spans(std::string& out, unsigned spanField, unsigned deltaField, std::int32_t offset,
           const std::vector<std::uint64_t>& counts) {
    std::string sp;
    std::vector<std::uint64_t> kept;
    std::int64_t end = 0;  // the index after the last span
    bool first = true;
    for (std::size_t k = 0; k < counts.size();) {
        if (counts[k] == 0) {
            ++k;
            continue;
        }
        std::size_t j = k + 1;
        for (;;) {
            while (j < counts.size() && counts[j] != 0) ++j;
            std::size_t z = j;
            while (z < counts.size() && counts[z] == 0 && z - j < 3) ++z;
            if (z < counts.size() && counts[z] != 0 && z - j <= 2) {
                j = z;
                continue;
            }
            break;
        }
        const std::int64_t start = offset + static_cast<std::int64_t>(k);
        sp.clear();
        sintField(sp, 1, first ? start : start - end);
        uintField(sp, 2, j - k);
        bytesField(out, spanField, sp);
        kept.insert(kept.end(), counts.begin() + static_cast<std::ptrdiff_t>(k),
                    counts.begin() + static_cast<std::ptrdiff_t>(j));
        end = offset + static_cast<std::int64_t>(j);
        first = false;
        k = j;
    }
    std::uint64_t prev = 0;
    for (const std::uint64_t c : kept) {
        sintField(out, deltaField, static_cast<std::int64_t>(c - prev));
        prev = c;
    }
}

std::string nativeOf(const metrics::NativeSnapshot& s) {
    std::string out;
    uintField(out, 1, s.Count);
    doubleField(out, 2, s.Sum);
    sintField(out, 5, s.Schema);
    doubleField(out, 6, s.ZeroThreshold);
    uintField(out, 7, s.ZeroCount);
    spans(out, 9, 10, s.NegativeOffset, s.Negative);
    spans(out, 12, 13, s.PositiveOffset, s.Positive);
    return out;
}

class Families {
public:
    explicit Families(std::string& out) : out_(out) {}

    /// Starts a family unless one of its names was written before.
    bool begin(std::initializer_list<std::string> names) {
        for (const std::string& n : names)
            if (written_.contains(n)) return false;
        written_.insert(names.begin(), names.end());
        return true;
    }

    void write(const std::string& name, const Entry& first, std::string_view what, Type type,
               const std::vector<std::string>& metrics) {
        std::string f;
        bytesField(f, 1, name);
        std::string help = first.Help.empty() ? first.Name : first.Help;
        help += what;
        bytesField(f, 2, help);
        uintField(f, 3, type);
        for (const std::string& m : metrics) bytesField(f, 4, m);
        varint(out_, f.size());
        out_ += f;
    }

private:
    std::string& out_;
    std::set<std::string, std::less<>> written_;
};

}  // namespace

void AppendProtobuf(std::string& out, std::span<const Entry> entries) {
    struct Family {
        std::span<const Entry> entries;
        std::string name;
        Kind kind;
    };
    std::vector<Family> families;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].Name == entries[i].Name &&
               entries[j].Kind() == entries[i].Kind()) {
            ++j;
        }
        families.push_back({entries.subspan(i, j - i), MetricName(entries[i].Name), entries[i].Kind()});
        i = j;
    }
    // As text orders them, by the first name each writes (a counter's has "_total").
    const auto firstName = [](const Family& f) {
        if (f.kind == Kind::Meter) return f.name + "_total";
        return f.kind == Kind::Counter && !f.name.ends_with("_total") ? f.name + "_total" : f.name;
    };
    std::stable_sort(families.begin(), families.end(),
                     [&](const Family& a, const Family& b) { return firstName(a) < firstName(b); });
    Families w(out);
    for (const Family& f : families) {
        const std::string& n = f.name;
        std::vector<std::string> ms;
        const Entry& first = f.entries.front();
        switch (f.kind) {
            case Kind::Counter: {
                const std::string name = firstName(f);
                if (!w.begin({name})) break;
                for (const Entry& e : f.entries) {
                    const auto s = std::get<metrics::CounterSnapshot>(e.Snapshot());
                    ms.push_back(metric(e, {}, 3, valueOf(static_cast<double>(s.Count))));
                }
                w.write(name, first, {}, counter, ms);
                break;
            }
            case Kind::Gauge:
            case Kind::GaugeFloat64:
                if (!w.begin({n})) break;
                for (const Entry& e : f.entries) {
                    const metrics::AnySnapshot s = e.Snapshot();
                    const double v =
                        f.kind == Kind::Gauge
                            ? static_cast<double>(std::get<metrics::GaugeSnapshot>(s).Value)
                            : std::get<metrics::GaugeFloat64Snapshot>(s).Value;
                    ms.push_back(metric(e, {}, 2, valueOf(v)));
                }
                w.write(n, first, {}, gauge, ms);
                break;
            case Kind::Meter: {
                if (!w.begin({n + "_total", n + "_rate1", n + "_rate5", n + "_rate15",
                              n + "_rate_mean"})) {
                    break;
                }
                std::vector<metrics::MeterSnapshot> snaps;
                for (const Entry& e : f.entries)
                    snaps.push_back(std::get<metrics::MeterSnapshot>(e.Snapshot()));
                for (std::size_t i = 0; i < snaps.size(); ++i)
                    ms.push_back(metric(f.entries[i], {}, 3,
                                        valueOf(static_cast<double>(snaps[i].Count))));
                w.write(n + "_total", first, {}, counter, ms);
                const struct {
                    const char* suffix;
                    std::string_view what;
                    double metrics::MeterSnapshot::*rate;
                } rates[] = {
                    {"_rate1", " (per second, 1-minute moving average)", &metrics::MeterSnapshot::Rate1},
                    {"_rate5", " (per second, 5-minute moving average)", &metrics::MeterSnapshot::Rate5},
                    {"_rate15", " (per second, 15-minute moving average)",
                     &metrics::MeterSnapshot::Rate15},
                    {"_rate_mean", " (per second, mean since start)",
                     &metrics::MeterSnapshot::RateMean}};
                for (const auto& r : rates) {
                    ms.clear();
                    for (std::size_t i = 0; i < snaps.size(); ++i)
                        ms.push_back(metric(f.entries[i], {}, 2, valueOf(snaps[i].*r.rate)));
                    w.write(n + r.suffix, first, r.what, gauge, ms);
                }
                break;
            }
            case Kind::Histogram:
            case Kind::Timer:
                if (!w.begin({n, n + "_sum", n + "_count"})) break;
                for (const Entry& e : f.entries) {
                    const metrics::AnySnapshot any = e.Snapshot();
                    ms.push_back(metric(
                        e, "quantile", 4,
                        f.kind == Kind::Timer
                            ? summaryOf(std::get<metrics::TimerSnapshot>(any).Durations, 1e9)
                            : summaryOf(std::get<metrics::HistogramSnapshot>(any), 1)));
                }
                w.write(n, first, {}, summary, ms);
                break;
            case Kind::BucketHistogram:
            case Kind::NativeHistogram:
                if (!w.begin({n, n + "_bucket", n + "_sum", n + "_count"})) break;
                for (const Entry& e : f.entries) {
                    const metrics::AnySnapshot any = e.Snapshot();
                    ms.push_back(metric(
                        e, "le", 7,
                        f.kind == Kind::NativeHistogram
                            ? nativeOf(std::get<metrics::NativeSnapshot>(any))
                            : bucketsOf(std::get<metrics::BucketSnapshot>(any))));
                }
                w.write(n, first, {}, histogram, ms);
                break;
        }
    }
}

std::string Protobuf(const metrics::Registry& r) {
    const std::vector<Entry> entries = r.Entries();
    std::string out;
    AppendProtobuf(out, entries);
    return out;
}

}  // namespace chainkit::prometheus
