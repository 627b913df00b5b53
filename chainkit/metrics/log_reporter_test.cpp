/*
 * Checks the records that LogMetrics writes, figure by figure, and then how LogReporter starts,
 * stops and runs beside other threads. The tests log into a Recorder, whose mutex is taken to read
 * the records wherever a reporter may still be writing. The threaded tests mostly look for hangs,
 * lost stops and data races, so their final checks on the records are loose. Recorders are
 * declared before the reporters that write to them, so that they are destroyed after the threads
 * have been joined.
 */
#include "chainkit/metrics/log_reporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "chainkit/log/handler.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::metrics {
namespace {

using namespace std::chrono_literals;

/// A record's context as "k=v" texts.
std::vector<std::string> pairs(const log::Record& r) {
    std::vector<std::string> out;
    // The test on `i + 1` drops a key without a value and holds for an empty context, where
    // `size() - 1` would wrap around.
    for (std::size_t i = 0; i + 1 < r.Ctx.size(); i += 2)
        out.push_back(value::verbose(r.Ctx[i]) + "=" + value::verbose(r.Ctx[i + 1]));
    return out;
}

template <class M>
M must(std::pair<M, Error> r) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return.
    EXPECT_FALSE(r.second) << r.second.message();
    return r.first;
}

TEST(LogMetrics, OneRecordPerMetric) {
    const Registry r = NewRegistry();
    // Gate::Always is needed here: `Enabled` starts out false, and a no-op counter would have no
    // count to report.
    must(r.GetOrRegisterCounter("a/count", Gate::Always)).Inc(3);
    must(r.WithLabels({{"pool", "main"}, {"z", "1"}}).GetOrRegisterGauge("b", Gate::Always))
        .Update(-7);
    must(r.GetOrRegisterGaugeFloat64("c", Gate::Always)).Update(2.5);
    const Histogram h = must(r.GetOrRegisterHistogram("d", UniformSample(), Gate::Always));
    for (int v = 1; v <= 4; ++v) h.Update(v);
    const BucketHistogram b = must(r.GetOrRegisterBucketHistogram("e", {1, 2}, Gate::Always));
    for (const double v : {0.5, 1.5}) b.Update(v);
    const Timer t = must(r.GetOrRegisterTimer("f", Gate::Always));
    for (const auto d : {1ms, 2ms, 3ms}) t.Update(d);
    must(r.GetOrRegisterMeter("g", Gate::Always)).Mark(2);

    log::testing::Recorder rec;
    // A level other than the default LvlInfo, so the check on `got.Lvl` shows that the argument is
    // passed on.
    LogMetrics(r, log::logger(rec.handler()), log::LvlDebug);
    // The deviations divide by the number of samples: for 1 to 4 the squares sum to 5, and sqrt(5
    // / 4) is 1.118. Percentiles interpolate at p * (n + 1): 0.75 * 5 = 3.75 lies between the
    // third and fourth values, while 0.95 * 5 = 4.75 is past the end and gives the maximum. Rows
    // for a meter or timer leave out the rates and must have no labels, since the loop below looks
    // for their type at index 1.
    const std::vector<std::vector<std::string>> want = {
        {"name=a/count", "type=counter", "count=3"},
        {"name=b", "labels={pool=\"main\",z=\"1\"}", "type=gauge", "value=-7"},
        {"name=c", "type=gauge_float64", "value=2.5"},
        {"name=d", "type=histogram", "count=4", "min=1", "max=4", "mean=2.5",
         "stddev=1.118033988749895", "p50=2.5", "p75=3.75", "p95=4", "p99=4", "p999=4"},
        {"name=e", "type=bucket_histogram", "count=2", "sum=2", "min=0.5", "max=1.5", "mean=1"},
        {"name=f", "type=timer", "count=3", "min=1ms", "max=3ms", "mean=2ms", "stddev=816.5\u00b5s",
         "p50=2ms", "p75=3ms", "p95=3ms", "p99=3ms", "p999=3ms"},
        {"name=g", "type=meter", "count=2"},
    };
    // ASSERT, because the loop indexes the records by the position in `want`.
    ASSERT_EQ(rec.records.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const log::Record& got = rec.records[i];
        SCOPED_TRACE(want[i][0]);
        EXPECT_EQ(got.Msg, "metric");
        EXPECT_EQ(got.Lvl, log::LvlDebug);
        std::vector<std::string> ctx = pairs(got);
        // The rates depend on when the arbiter ticked: their keys only.
        const std::size_t rates = want[i][1] == "type=meter" || want[i][1] == "type=timer" ? 4 : 0;
        ASSERT_EQ(ctx.size(), want[i].size() + rates);
        constexpr const char* rateKeys[] = {"rate1", "rate5", "rate15", "rate_mean"};
        for (std::size_t k = 0; k < rates; ++k) {
            const std::string& p = ctx[want[i].size() + k];
            EXPECT_EQ(p.substr(0, p.find('=')), rateKeys[k]);
        }
        // Cuts off the rates, whose keys are already checked, so that the rest can be compared
        // exactly.
        ctx.resize(want[i].size());
        EXPECT_EQ(ctx, want[i]);
    }
}

TEST(LogMetrics, NothingBuiltForALevelThatIsOff) {
    const Registry r = NewRegistry();
    must(r.GetOrRegisterCounter("a", Gate::Always)).Inc();
    log::testing::Recorder rec;
    const log::logger l(log::LvlFilterHandler(log::LvlWarn, rec.handler()));
    LogMetrics(r, l, log::LvlInfo);
    EXPECT_TRUE(rec.records.empty());
    // The same registry at a level that passes the filter: this shows that the empty result above
    // came from the level and not from a registry with nothing to log.
    LogMetrics(r, l, log::LvlWarn);
    EXPECT_EQ(rec.records.size(), 1u);
}

TEST(LogReporter, ReportsUntilStopped) {
    const Registry r = NewRegistry();
    const Counter c = must(r.GetOrRegisterCounter("hits", Gate::Always));
    log::testing::Recorder rec;
    const auto count = [&] {
        const std::lock_guard lock(rec.mu);
        return rec.records.size();
    };
    // If the ASSERT below returns early, the destructor still joins the thread before `rec` goes
    // away.
    LogReporter reporter(r, 1ms, log::logger(rec.handler()));
    // Updates while it reports; wait (bounded) for a few reports.
    for (int i = 0; i < 10000 && count() < 3; ++i) {
        c.Inc();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(count(), 3u);
    reporter.Stop();
    const std::size_t stopped = count();
    // About twenty intervals, time enough for a thread that was still running to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(), stopped);  // nothing after Stop
    reporter.Stop();              // a second time does nothing
}

TEST(LogReporter, StopsInTheMiddleOfAnInterval) {
    // An hour's interval: Stop must not wait for it. Many short-lived
    // reporters, stopped from other threads and by their destructors.
    const Registry r = NewRegistry();
    must(r.GetOrRegisterMeter("m", Gate::Always)).Mark();
    log::testing::Recorder rec;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd `i` gets the hour, even `i` the millisecond. For 0, 3 and 6 two threads call
            // Stop at the same time; the others rely on the destructor alone. `i` is captured by
            // value because the loop goes on changing it.
            LogReporter rep(r, i % 2 ? 1h : 1ms, log::logger(rec.handler()));
            if (i % 3 == 0) {
                std::thread other([&] { rep.Stop(); });
                rep.Stop();
                other.join();
            }
        });
    }
    // A Stop that waited out its interval would hold this join for an hour.
    for (std::thread& t : threads) t.join();
    const std::lock_guard lock(rec.mu);
    for (const log::Record& got : rec.records) EXPECT_EQ(got.Msg, "metric");
}

TEST(LogReporter, StopsWhileMetricsChange) {
    // Reporters come and go while other threads update and (un)register.
    const Registry r = NewRegistry();
    const Counter c = must(r.GetOrRegisterCounter("c", Gate::Always));
    log::testing::Recorder rec;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            // "h0" to "h3": a name for each writer alone, so that Unregister must find what the
            // line before it registered.
            const std::string own{'h', static_cast<char>('0' + i)};
            // The cap ends the writers even if `stop` is never set.
            for (int k = 0; k < 100000 && !stop.load(); ++k) {
                c.Inc();
                must(r.GetOrRegisterHistogram(own, UniformSample(), Gate::Always)).Update(k);
                EXPECT_TRUE(r.Unregister(own));
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        LogReporter rep(r, 1ms, log::logger(rec.handler()));
        std::this_thread::sleep_for(2ms);
        rep.Stop();
    }
    stop = true;
    for (std::thread& t : writers) t.join();
    const std::lock_guard lock(rec.mu);
    for (const log::Record& got : rec.records) EXPECT_EQ(got.Msg, "metric");
}

TEST(LogReporter, SeveralReportersWhileTheHandlerSwaps) {
    // Four reporters on one logger whose handler is swapped back and forth:
    // one handler logs each record on through another logger and registers a
    // metric in the registry being reported, the other just records.
    log::testing::withinOrAbort(60s, "reporters with swapped handlers", [] {
        const Registry r = NewRegistry();
        must(r.GetOrRegisterCounter("c", Gate::Always)).Inc();
        log::testing::Recorder plain, passed;
        const log::logger onward(passed.handler());
        std::atomic<int> seen{0};
        const auto reentrant = log::newFuncHandler([&](log::Record& rec) {
            // This runs inside a report on the same registry. A report that held a registry lock
            // while writing its records could deadlock here, which the time limit around the test
            // would catch.
            must(r.GetOrRegisterCounter("seen", Gate::Always)).Inc();
            // `onward` has a handler of its own that is not swapped, so the record does not come
            // back to this handler.
            onward.Info(rec.Msg);
            seen.fetch_add(1);
            return Error();
        });
        const log::logger l(plain.handler());
        std::vector<std::unique_ptr<LogReporter>> reps;
        // The reporters are given `l` itself, and the test relies on SetHandler on `l` reaching
        // the loggers they keep.
        for (int i = 0; i < 4; ++i) reps.push_back(std::make_unique<LogReporter>(r, 1ms, l));
        const auto plainCount = [&] {
            const std::lock_guard lock(plain.mu);
            return plain.records.size();
        };
        // At least 100 swaps, and on until both handlers have had records.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (int swaps = 0; (swaps < 100 || seen.load() < 3 || plainCount() < 3) &&
                            std::chrono::steady_clock::now() < deadline;
             ++swaps) {
            l.SetHandler(swaps % 2 ? plain.handler() : reentrant);
            std::this_thread::sleep_for(200us);
        }
        // Once these return no handler call is under way, so the counter, `seen` and the passed
        // records can be compared for equality.
        for (auto& rep : reps) rep->Stop();
        ASSERT_GE(seen.load(), 3);
        ASSERT_GE(plainCount(), 3u);
        EXPECT_EQ(must(r.GetOrRegisterCounter("seen", Gate::Always)).Count(), seen.load());
        const std::lock_guard lock(passed.mu);
        EXPECT_EQ(passed.records.size(), static_cast<std::size_t>(seen.load()));
        for (const log::Record& got : passed.records) EXPECT_EQ(got.Msg, "metric");
        const std::lock_guard lock2(plain.mu);
        for (const log::Record& got : plain.records) EXPECT_EQ(got.Msg, "metric");
    });
}

}  // namespace
}  // namespace chainkit::metrics
