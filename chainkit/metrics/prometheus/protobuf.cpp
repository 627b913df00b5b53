// The protobuf exposition, encoded by hand: a handful of message kinds, and
// the wire format is varints, fixed 64-bit doubles and length prefixes.
// Field numbers are those of io.prometheus.client's metrics.proto.

#include "chainkit/metrics/prometheus/protobuf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chainkit/metrics/exposed.hpp"
#include "chainkit/metrics/prometheus/detail/format.hpp"
#include "chainkit/metrics/prometheus/detail/writers.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

using metrics::Entry;
using metrics::Kind;

enum Type : std::uint64_t { counter = 0, gauge = 1, summary = 2, histogram = 4 };

/// The output: room is made ahead in the string (grown by doubling) and the
/// string cut to what was written at the end, so a field costs a few stores.
class Buf {
public:
    explicit Buf(std::string& s) : s_(s), n_(s.size()) {}
    ~Buf() { s_.resize(n_); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;

    /// At least `k` bytes to write at the end.
    char* room(std::size_t k) {
        if (s_.size() - n_ < k) s_.resize(std::max(s_.size() * 2, n_ + k + 256));
        return s_.data() + n_;
    }
    void wrote(const char* end) { n_ = static_cast<std::size_t>(end - s_.data()); }
    std::size_t size() const noexcept { return n_; }
    char* at(std::size_t i) noexcept { return s_.data() + i; }
    /// Makes `k` bytes of room at `i`, moving what follows up.
    void open(std::size_t i, std::size_t k) {
        room(k);
        std::memmove(s_.data() + i + k, s_.data() + i, n_ - i);
        n_ += k;
    }

private:
    std::string& s_;
    std::size_t n_;
};

char* putVarint(char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}
char* putTag(char* p, unsigned field, unsigned wire) {
    return putVarint(p, std::uint64_t{field} << 3 | wire);
}

void uintField(Buf& out, unsigned field, std::uint64_t v) {
    out.wrote(putVarint(putTag(out.room(20), field, 0), v));
}
void sintField(Buf& out, unsigned field, std::int64_t v) {
    uintField(out, field,
              (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
void doubleField(Buf& out, unsigned field, double d) {
    char* p = putTag(out.room(16), field, 1);
    const auto b = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(b >> (8 * i));
    out.wrote(p);
}
void bytesField(Buf& out, unsigned field, std::string_view s) {
    char* p = putVarint(putTag(out.room(s.size() + 20), field, 2), s.size());
    std::memcpy(p, s.data(), s.size());
    out.wrote(p + s.size());
}

/// A length-prefixed message written in place: one byte is kept for its
/// length, and a longer length moves the message up by the bytes it needs.
class Nested {
public:
    /// As field `field` of the message being written.
    Nested(Buf& out, unsigned field) : out_(out) {
        out.wrote(putTag(out.room(10), field, 2));
        start();
    }
    /// At the top: a delimited message of the stream.
    explicit Nested(Buf& out) : out_(out) { start(); }
    ~Nested() {
        char buf[10];
        const auto n = static_cast<std::size_t>(putVarint(buf, out_.size() - at_) - buf);
        if (n > 1) out_.open(at_, n - 1);
        std::memcpy(out_.at(at_ - 1), buf, n);
    }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

private:
    void start() {
        char* p = out_.room(1);
        *p = 0;
        out_.wrote(p + 1);
        at_ = out_.size();
    }
    Buf& out_;
    std::size_t at_ = 0;
};

/// Field 4 of a family, a Metric: the labels, then what `value(out)` writes
/// as its field `field`.
template <class Value>
void metric(Buf& out, const Entry& e, std::string_view reserved, unsigned field, Value&& value) {
    const Nested m(out, 4);
    for (const auto& [name, v] : metrics::ExposedLabelPairs(e.Labels, reserved)) {
        const Nested pair(out, 1);
        bytesField(out, 1, name);
        bytesField(out, 2, v);
    }
    const Nested body(out, field);
    value(out);
}

void summaryOf(Buf& out, const metrics::HistogramSnapshot& s, double scale) {
    uintField(out, 1, static_cast<std::uint64_t>(s.Count));
    doubleField(out, 2, static_cast<double>(s.Sum) / scale);
    const std::vector<double> qs = s.Percentiles(summaryQuantiles);
    for (std::size_t i = 0; i < qs.size(); ++i) {
        const Nested q(out, 3);
        doubleField(out, 1, summaryQuantiles[i]);
        doubleField(out, 2, qs[i] / scale);
    }
}

void bucketsOf(Buf& out, const metrics::BucketSnapshot& s) {
    uintField(out, 1, s.Count);
    doubleField(out, 2, s.Sum);
    const std::vector<std::uint64_t> cumulative = s.Cumulative();
    for (std::size_t i = 0; i < s.UpperBounds.size(); ++i) {
        const Nested b(out, 3);
        uintField(out, 1, cumulative[i]);
        doubleField(out, 2, s.UpperBounds[i]);
    }
}

/// Spans (offsets from the end of the one before) and then the deltas of
/// their buckets' counts.
void spans(Buf& out, unsigned spanField, unsigned deltaField,
           const std::vector<metrics::NativeSnapshot::Span>& runs, std::int32_t offset,
           const std::vector<std::uint64_t>& counts) {
    std::int64_t end = 0;  // the index after the span before
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Nested sp(out, spanField);
        sintField(out, 1, r == 0 ? runs[r].Start : runs[r].Start - end);
        uintField(out, 2, runs[r].Length);
        end = std::int64_t{runs[r].Start} + runs[r].Length;
    }
    std::uint64_t prev = 0;
    for (const auto& run : runs) {
        for (std::uint32_t i = 0; i < run.Length; ++i) {
            const std::uint64_t c = counts[static_cast<std::size_t>(run.Start - offset) + i];
            sintField(out, deltaField, static_cast<std::int64_t>(c - prev));
            prev = c;
        }
    }
}

void nativeOf(Buf& out, const metrics::NativeSnapshot& s) {
    uintField(out, 1, s.Count);
    doubleField(out, 2, s.Sum);
    sintField(out, 5, s.Schema);
    doubleField(out, 6, s.ZeroThreshold);
    uintField(out, 7, s.ZeroCount);
    spans(out, 9, 10, s.NegativeSpans(), s.NegativeOffset, s.Negative);
    spans(out, 12, 13, s.PositiveSpans(), s.PositiveOffset, s.Positive);
    if (s.ZeroThreshold == 0 && s.ZeroCount == 0 && s.Count == s.NonFinite) {
        // Nothing else would tell a native histogram without values from a
        // bucketed one: an empty span does (to Prometheus after 2.42; 2.42
        // itself goes by a zero threshold above 0, the default).
        const Nested sp(out, 12);
        sintField(out, 1, 0);
        uintField(out, 2, 0);
    }
}

/// A family's name, help and type; its metrics follow until it is closed.
class Message {
public:
    Message(Buf& out, std::string_view name, std::string_view help, std::string_view what,
            Type type)
        : msg_(out) {
        bytesField(out, 1, name);
        std::string text(help);
        text += what;
        bytesField(out, 2, text);
        uintField(out, 3, type);
    }
    Message(Buf& out, std::string_view name, const Entry& first, std::string_view what, Type type)
        : Message(out, name, first.Help.empty() ? first.Name : first.Help, what, type) {}

private:
    const Nested msg_;
};

void value(Buf& out, double v) {
    doubleField(out, 1, v);
}

void writeFamily(Buf& out, const detail::Family& f) {
    const std::string& n = f.name;
    const Entry& first = f.entries.front();
    switch (f.kind) {
        case Kind::Counter: {
            const Message fam(out, f.names.front(), first, {}, counter);
            for (const Entry& e : f.entries) {
                const auto c = std::get<metrics::CounterSnapshot>(e.Snapshot()).Count;
                metric(out, e, {}, 3, [&](Buf& o) { value(o, static_cast<double>(c)); });
            }
            return;
        }
        case Kind::Gauge:
        case Kind::GaugeFloat64: {
            const Message fam(out, n, first, {}, gauge);
            for (const Entry& e : f.entries) {
                const metrics::AnySnapshot s = e.Snapshot();
                const double v =
                    f.kind == Kind::Gauge
                        ? static_cast<double>(std::get<metrics::GaugeSnapshot>(s).Value)
                        : std::get<metrics::GaugeFloat64Snapshot>(s).Value;
                metric(out, e, {}, 2, [&](Buf& o) { value(o, v); });
            }
            return;
        }
        case Kind::Meter: {
            std::vector<metrics::MeterSnapshot> snaps;
            for (const Entry& e : f.entries)
                snaps.push_back(std::get<metrics::MeterSnapshot>(e.Snapshot()));
            {
                const Message fam(out, n + "_total", first, {}, counter);
                for (std::size_t i = 0; i < snaps.size(); ++i) {
                    metric(out, f.entries[i], {}, 3,
                           [&](Buf& o) { value(o, static_cast<double>(snaps[i].Count)); });
                }
            }
            const struct {
                const char* suffix;
                std::string_view what;
                double metrics::MeterSnapshot::*rate;
            } rates[] = {{"_rate1", " (per second, 1-minute moving average)",
                          &metrics::MeterSnapshot::Rate1},
                         {"_rate5", " (per second, 5-minute moving average)",
                          &metrics::MeterSnapshot::Rate5},
                         {"_rate15", " (per second, 15-minute moving average)",
                          &metrics::MeterSnapshot::Rate15},
                         {"_rate_mean", " (per second, mean since start)",
                          &metrics::MeterSnapshot::RateMean}};
            for (const auto& r : rates) {
                const Message fam(out, n + r.suffix, first, r.what, gauge);
                for (std::size_t i = 0; i < snaps.size(); ++i)
                    metric(out, f.entries[i], {}, 2, [&](Buf& o) { value(o, snaps[i].*r.rate); });
            }
            return;
        }
        case Kind::Histogram:
        case Kind::Timer: {
            const Message fam(out, n, first, {}, summary);
            for (const Entry& e : f.entries) {
                const metrics::AnySnapshot any = e.Snapshot();
                metric(out, e, metrics::ReservedLabel(f.kind), 4, [&](Buf& o) {
                    if (f.kind == Kind::Timer) {
                        summaryOf(o, std::get<metrics::TimerSnapshot>(any).Durations, 1e9);
                    } else {
                        summaryOf(o, std::get<metrics::HistogramSnapshot>(any), 1);
                    }
                });
            }
            return;
        }
        case Kind::BucketHistogram:
        case Kind::NativeHistogram: {
            const Message fam(out, n, first, {}, histogram);
            for (const Entry& e : f.entries) {
                const metrics::AnySnapshot any = e.Snapshot();
                metric(out, e, metrics::ReservedLabel(f.kind), 7, [&](Buf& o) {
                    if (f.kind == Kind::NativeHistogram) {
                        nativeOf(o, std::get<metrics::NativeSnapshot>(any));
                    } else {
                        bucketsOf(o, std::get<metrics::BucketSnapshot>(any));
                    }
                });
            }
            return;
        }
    }
}

}  // namespace

void detail::appendProtobuf(std::string& text, std::span<const Entry> entries, Written& written) {
    Buf out(text);
    // The families, names and series of text 0.0.4: a family that would
    // write a name again is left out.
    for (const detail::Family& f : detail::families(entries)) {
        if (detail::claim(written, f.names)) writeFamily(out, f);
    }
}

void detail::appendProtobufSample(std::string& text, std::string_view name, std::string_view help,
                                  bool isCounter, double v) {
    Buf out(text);
    const Message fam(out, name, help, {}, isCounter ? counter : gauge);
    const Nested m(out, 4);
    const Nested body(out, isCounter ? 3 : 2);
    value(out, v);
}

void AppendProtobuf(std::string& text, std::span<const Entry> entries) {
    detail::Written written;
    detail::appendProtobuf(text, entries, written);
}

std::string Protobuf(const metrics::Registry& r) {
    const std::vector<Entry> entries = r.Entries();
    std::string out;
    AppendProtobuf(out, entries);
    return out;
}

}  // namespace chainkit::prometheus
