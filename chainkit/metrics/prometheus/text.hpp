// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A registry in Prometheus' text format (version 0.0.4), the body of a
/// scrape and of a node exporter textfile.
///
/// Each family gets a HELP line (its `Describe` text, else its registry name)
/// and a TYPE line, and families come in the order of their Prometheus names.
/// Names are mapped as `MetricName` does. A registry refuses two metrics that
/// would write one Prometheus name (say "a.b" and "a/b", or a gauge "h_count"
/// beside a summary "h") or one series (labels "a.b" and "a_b" of one value);
/// entries from elsewhere that do are written once, the one that comes first
/// in that order (then in the entries' order), so that the text stays valid.
///
/// - `Counter`: a counter, named with a "_total" suffix (added unless there).
/// - `Gauge`, `GaugeFloat64`: a gauge.
/// - `Meter`: a counter NAME_total of its count and the gauges NAME_rate1,
///   NAME_rate5, NAME_rate15 and NAME_rate_mean, in events per second (their
///   HELP texts say which rate).
/// - `Histogram`: a summary of its sample, quantiles 0.5, 0.75, 0.95, 0.99 and
///   0.999, with NAME_sum and NAME_count over every value.
/// - `Timer`: the same summary of its durations, in seconds.
/// - `BucketHistogram`: a histogram, cumulative NAME_bucket{le="..."} up to
///   le="+Inf", NAME_sum and NAME_count. Bounds are written in their shortest
///   form ("1", not "1.0", as Go clients write them): Prometheus keeps "le"
///   as text, so another spelling would make another series.
/// - `NativeHistogram`: text has no form for its buckets, so the same
///   histogram with NAME_bucket{le="+Inf"} alone, NAME_sum and NAME_count, as
///   Prometheus' own clients write one: a scraper of text still gets its
///   rate and mean. The protobuf format carries the buckets.
///
/// Numbers are written in their shortest form that reads back exactly, with
/// "+Inf", "-Inf" and "NaN". Label names are mapped as `LabelName` does (a label "quantile" of a
/// summary or "le" of a histogram becomes "_quantile" or "_le"), label values
/// escaped as `AppendLabelValue` does.

#include <span>
#include <string>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus {

/// The quantiles of summaries.
inline constexpr double summaryQuantiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};

/// Appends the text of `entries` (as `Registry::Entries` gives them) to `out`.
CHAINKIT_API void AppendText(std::string& out, std::span<const metrics::Entry> entries);

/// The text of every metric of `r` at this moment.
[[nodiscard]] CHAINKIT_API std::string Text(const metrics::Registry& r);

}  // namespace chainkit::prometheus
