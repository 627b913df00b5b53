// Meter rates against the closed form of the moving average: with d =
// e^(-5 s / window) and c_i events in tick i, after ticks 0..k the rate is
// d^k c_0 / 5 + sum over i = 1..k of (1 - d) d^(k - i) c_i / 5.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chainkit/metrics/detail/meter.hpp"
#include "chainkit/metrics/meter.hpp"

namespace chainkit::metrics {
namespace {

long double closedForm(const std::vector<std::int64_t>& counts, double minutes) {
    const long double d = std::exp(-5.0L / (60.0L * minutes));
    const std::size_t k = counts.size() - 1;
    long double r = std::pow(d, static_cast<long double>(k)) * counts[0] / 5;
    for (std::size_t i = 1; i <= k; ++i)
        r += (1 - d) * std::pow(d, static_cast<long double>(k - i)) * counts[i] / 5;
    return r;
}

TEST(Meter, RatesFollowTheMovingAverage) {
    std::vector<std::int64_t> varied;
    for (std::int64_t i = 0; i < 200; ++i) varied.push_back(i * 37 % 101);
    std::vector<std::int64_t> burst(120, 0);
    burst[0] = 1000;
    std::vector<std::int64_t> lateBurst(40, 0);
    lateBurst[30] = 600;
    const struct {
        const char* name;
        std::vector<std::int64_t> counts;  // marks before each tick
    } cases[] = {
        {"steady", std::vector<std::int64_t>(30, 50)},
        {"one tick", {7}},
        {"burst then silence", burst},
        {"silence then burst", lateBurst},
        {"varied", varied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not handed to the arbiter: only this test ticks it.
        detail::MeterCore m;
        std::int64_t total = 0;
        for (const std::int64_t n : c.counts) {
            m.mark(n);
            total += n;
            m.tick();
        }
        const MeterSnapshot s = m.snapshot();
        EXPECT_EQ(s.Count, total);
        const double got[] = {s.Rate1, s.Rate5, s.Rate15};
        const double minutes[] = {1, 5, 15};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(minutes[i]);
            const auto want = static_cast<double>(closedForm(c.counts, minutes[i]));
            EXPECT_NEAR(got[i], want, 1e-9 * std::max(1.0, want));
        }
    }
}

TEST(Meter, TicksOnlyWhatCameSinceTheLastTick) {
    detail::MeterCore m;
    m.mark(100);
    m.tick();
    m.tick();
    // Decayed once by the one-minute window: 20 events/s times e^(-1/12).
    EXPECT_NEAR(m.snapshot().Rate1, 20 * std::exp(-1.0 / 12), 1e-12);
}

TEST(Meter, ArbiterTicksLiveMeters) {
    const Meter m = NewMeter(Gate::Always);
    ASSERT_TRUE(detail::arbiterRunning());
    m.Mark(50);
    detail::tickAll();
    // The arbiter's own thread (every 5 s) may have ticked once as well:
    // before the marks, between them and this tick, or after it.
    const double r = m.Snapshot().Rate1;
    const double a = 1 - std::exp(-1.0 / 12);
    bool known = false;
    for (const double want : {10.0, 10 * a, 10 * (1 - a)})
        known = known || std::abs(r - want) < 1e-9;
    EXPECT_TRUE(known) << r;
}

}  // namespace
}  // namespace chainkit::metrics
