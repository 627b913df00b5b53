/*
 * Builds a fresh registry with fixed contents, so that tests can compare rendered text with known
 * numbers. Registration goes through `must`, which unpacks the metric or throws, so a caller never
 * gets a registry with an entry missing.
 */
#include "chainkit/metrics/prometheus/testing/registry.hpp"

#include <chrono>
#include <stdexcept>

namespace chainkit::prometheus::testing {

metrics::Registry EveryKind() {
    using metrics::Gate;
    using namespace std::chrono_literals;
    const metrics::Registry r = metrics::NewRegistry();
    const auto must = [](auto result) {
        if (result.second) throw std::runtime_error(result.second.message());
        return result.first;
    };
    must(r.GetOrRegisterCounter("chain/reorgs", Gate::Always)).Inc(3);
    must(r.GetOrRegisterGauge("txpool/pending", Gate::Always)).Update(-5);
    must(r.WithLabels({{"pool", "main"}}).GetOrRegisterGauge("txpool/pending", Gate::Always))
        .Update(7);
    must(r.GetOrRegisterGaugeFloat64("temp", Gate::Always)).Update(36.6);
    // Holds a backslash, a line feed and quotes: HELP text escapes the first two and leaves the
    // quotes.
    r.Describe("temp", "Body \\ temperature\nin \"C\"");
    must(r.GetOrRegisterMeter("p2p/in", Gate::Always)).Mark(4);
    const metrics::Histogram h =
        must(r.GetOrRegisterHistogram("block/size", metrics::UniformSample(), Gate::Always));
    for (int v = 1; v <= 10; ++v) h.Update(v);
    // The user's label has the name that Prometheus gives to bucket bounds, so a reader of this
    // metric meets both.
    const metrics::BucketHistogram b =
        must(r.WithLabels({{"le", "user"}})
                 .GetOrRegisterBucketHistogram("rpc/latency", {0.1, 1}, Gate::Always));
    // None is at most 0.1, two are at most 1, and 4 lies above the last bound: cumulative counts
    // of 0, 2 and 3.
    for (const double v : {0.25, 0.5, 4.0}) b.Update(v);
    const metrics::Timer t = must(r.GetOrRegisterTimer("db/get", Gate::Always));
    for (const auto d : {1ms, 2ms, 3ms}) t.Update(d);
    // The label name has a '.', which must be mapped, and the value has each character that label
    // values escape.
    must(r.WithLabels({{"peer.id", "a\"b\\c\nd"}}).GetOrRegisterCounter("peers", Gate::Always))
        .Inc(2);
    return r;
}

}  // namespace chainkit::prometheus::testing
