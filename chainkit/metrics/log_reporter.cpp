/*
 * Turns a registry's metrics into log records, once per call or repeatedly from a background
 * thread. For each entry a flat list of alternating keys and values is built: name, labels and
 * type first, then figures chosen by the snapshot's type, with timer durations rendered as text.
 * The periodic reporter runs that same pass on its thread, sleeping on a condition variable
 * between passes. A mutex guards the stop flag, and the thread must be joined before the state it
 * points to is freed.
 */
#include "chainkit/metrics/log_reporter.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chainkit::metrics {
namespace {

using log::Value;

/// A duration of `ns` nanoseconds in the largest unit that keeps it at 1 or
/// more, with four significant digits: "850ns", "1.5ms", "2.25s".
std::string duration(double ns) {
    const struct {
        double scale;
        const char* unit;
    } units[] = {{1e9, "s"}, {1e6, "ms"}, {1e3, "\u00b5s"}, {1, "ns"}};
    // Largest unit first, with nanoseconds taking whatever is left, zero included. The unit is
    // chosen before rounding, so 999999 prints as "1000µs", not "1ms".
    for (const auto& u : units) {
        if (std::abs(ns) >= u.scale || u.scale == 1) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%.4g%s", ns / u.scale, u.unit);
            return buf;
        }
    }
    return "0ns";
}

std::string labelText(const Labels& labels) {
    std::string s = "{";
    for (const Label& l : labels) {
        // A length above 1 means a label already follows the brace, giving {a="b",c="d"}.
        if (s.size() > 1) s += ',';
        s += l.Name;
        s += "=\"";
        s += l.Value;
        s += '"';
    }
    return s + '}';
}

void add(std::vector<Value>& ctx, const char* key, Value v) {
    ctx.emplace_back(key);
    ctx.push_back(std::move(v));
}

void addRates(std::vector<Value>& ctx, const MeterSnapshot& m) {
    add(ctx, "rate1", m.Rate1);
    add(ctx, "rate5", m.Rate5);
    add(ctx, "rate15", m.Rate15);
    add(ctx, "rate_mean", m.RateMean);
}

/// count, min, max, mean, stddev and the percentiles, each through `f`.
template <class F>
void addSample(std::vector<Value>& ctx, const HistogramSnapshot& h, F&& f) {
    constexpr double ps[] = {0.5, 0.75, 0.95, 0.99, 0.999};
    constexpr const char* names[] = {"p50", "p75", "p95", "p99", "p999"};
    // The count bypasses `f`: for a timer it is a number of events, not nanoseconds.
    add(ctx, "count", h.Count);
    add(ctx, "min", f(static_cast<double>(h.Min())));
    add(ctx, "max", f(static_cast<double>(h.Max())));
    add(ctx, "mean", f(h.Mean()));
    add(ctx, "stddev", f(h.StdDev()));
    const std::vector<double> qs = h.Percentiles(ps);
    for (std::size_t i = 0; i < qs.size(); ++i) add(ctx, names[i], f(qs[i]));
}

void addFigures(std::vector<Value>& ctx, const AnySnapshot& snap) {
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, CounterSnapshot>) {
                add(ctx, "count", s.Count);
            } else if constexpr (std::is_same_v<S, GaugeSnapshot> ||
                                 std::is_same_v<S, GaugeFloat64Snapshot>) {
                add(ctx, "value", s.Value);
            } else if constexpr (std::is_same_v<S, MeterSnapshot>) {
                add(ctx, "count", s.Count);
                addRates(ctx, s);
            } else if constexpr (std::is_same_v<S, HistogramSnapshot>) {
                addSample(ctx, s, [](double v) { return Value(v); });
            } else if constexpr (std::is_same_v<S, BucketSnapshot>) {
                add(ctx, "count", s.Count);
                add(ctx, "sum", s.Sum);
                add(ctx, "min", s.Min);
                add(ctx, "max", s.Max);
                add(ctx, "mean", s.Mean());
            } else if constexpr (std::is_same_v<S, NativeSnapshot>) {
                add(ctx, "count", s.Count);
                add(ctx, "sum", s.Sum);
                add(ctx, "p50", s.Quantile(0.5));
                add(ctx, "p99", s.Quantile(0.99));
            } else {
                // A snapshot type without a branch above stops the build here instead of being
                // logged as a timer.
                static_assert(std::is_same_v<S, TimerSnapshot>);
                addSample(ctx, s.Durations, [](double ns) { return Value(duration(ns)); });
                addRates(ctx, s.Rate);
            }
        },
        snap);
}

}  // namespace

void LogMetrics(const Registry& r, const log::logger& l, log::Lvl lvl) {
    if (!l.Enabled(lvl)) return;
    const log::callers here{callsite::Frame::here(), callsite::Frame::here()};
    for (const Entry& e : r.Entries()) {
        std::vector<Value> ctx;
        // Sixteen pairs, exactly a timer without labels: name and type, ten sample figures, four
        // rates. Labels add a seventeenth, and the vector then grows.
        ctx.reserve(32);
        add(ctx, "name", e.Name);
        if (!e.Labels.empty()) add(ctx, "labels", labelText(e.Labels));
        add(ctx, "type", std::string(KindName(e.Kind())));
        addFigures(ctx, e.Snapshot());
        l.write("metric", lvl, std::move(ctx), 1, here);
    }
}

// Kept on the heap because the thread holds a plain pointer to it.
struct LogReporter::State {
    std::mutex mu;
    std::condition_variable wake;
    bool stop = false;
    std::once_flag joined;
    std::thread thread;
};

LogReporter::LogReporter(Registry r, std::chrono::milliseconds interval, log::logger l,
                         log::Lvl lvl)
    : s_(std::make_unique<State>()) {
    interval = std::max(interval, std::chrono::milliseconds(1));
    s_->thread = std::thread([s = s_.get(), r = std::move(r), interval, l = std::move(l), lvl] {
        std::unique_lock lock(s->mu);
        auto next = std::chrono::steady_clock::now() + interval;
        while (!s->wake.wait_until(lock, next, [s] { return s->stop; })) {
            // Reporting without the lock lets `Stop` set the flag meanwhile; the next wait sees it
            // and returns at once.
            lock.unlock();
            LogMetrics(r, l, lvl);
            lock.lock();
            // Keep to the interval's beat; after a report that took longer
            // than one, wait a whole interval rather than report back to back.
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            // With a 10 s interval and a report due at 10, finishing at 13 leaves the next at 20;
            // finishing at 25 moves it to 35.
            if (next <= now) next = now + interval;
        }
    });
}

void LogReporter::Stop() {
    {
        // Set under the mutex, or the notification could fall between the thread's check of the
        // flag and its sleep, delaying the stop until the next deadline.
        const std::lock_guard lock(s_->mu);
        s_->stop = true;
    }
    s_->wake.notify_all();
    // A thread can be joined only once; concurrent callers block here until that join is done.
    std::call_once(s_->joined, [this] { s_->thread.join(); });
}

LogReporter::~LogReporter() {
    // Destroying a thread that is still joinable would terminate the program.
    Stop();
}

}  // namespace chainkit::metrics
