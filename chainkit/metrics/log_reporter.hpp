// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A reporter that logs every metric of a registry through a chainkit logger,
/// now and then at an interval, for programs that watch their logs rather
/// than a Prometheus.

#include <chrono>
#include <memory>

#include "chainkit/log/logger.hpp"
#include "chainkit/metrics/registry.hpp"

namespace chainkit::metrics {

/// Logs one record "metric" per metric of `r`, in the registry's order, at
/// `lvl` through `l`, with the pairs name=NAME, labels={a="b",...} (only
/// where it has labels), type=KIND and then its figures:
/// - counter: count; gauge, gauge_float64: value;
/// - meter: count, rate1, rate5, rate15, rate_mean (events per second);
/// - histogram: count, min, max, mean, stddev, p50, p75, p95, p99, p999;
/// - bucket_histogram: count, sum, min, max, mean;
/// - timer: the histogram's figures as durations ("1.5ms"), then the meter's
///   rates.
/// Builds nothing when `l` takes no records at `lvl`.
CHAINKIT_API void LogMetrics(const Registry& r, const log::logger& l, log::Lvl lvl = log::LvlInfo);

/// Calls `LogMetrics` every `interval` on a thread of its own until stopped.
class CHAINKIT_API LogReporter {
public:
    /// Starts the thread; the first report comes one interval from now. An
    /// interval below one millisecond is taken as one millisecond.
    LogReporter(Registry r, std::chrono::milliseconds interval, log::logger l,
                log::Lvl lvl = log::LvlInfo);
    /// Stops the thread, at once, even in the middle of an interval; a report
    /// under way is finished first. Safe to call more than once, and from
    /// several threads.
    void Stop();
    ~LogReporter();

    LogReporter(const LogReporter&) = delete;
    LogReporter& operator=(const LogReporter&) = delete;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace chainkit::metrics
