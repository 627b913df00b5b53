// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A registry in OpenMetrics 1.0 text, what Prometheus asks for first: the
/// families and names of text 0.0.4 with these differences.
///
/// - A counter's family is named without "_total" (its sample keeps it), and
///   `Counter`s and `BucketHistogram`s add NAME_created, the time they were
///   made (a counter: or last cleared) in seconds since the Unix epoch.
/// - Exemplars: a counter's latest (`Counter::IncWithExemplar`) follows its
///   NAME_total, each bucket's (`BucketHistogram::UpdateWithExemplar`) its
///   NAME_bucket, as " # {labels} value timestamp".
/// - A `Timer` named "..._seconds" gets "# UNIT NAME seconds".
/// - Bounds and quantiles are spelt as in text 0.0.4 ("1", where some
///   writers put "1.0"): Prometheus keeps "le" as text, so a series stays one
///   series when its scraper moves from one format to the other.
/// - A counter with a negative count (`Dec` made it so) is written as an
///   unknown family of the same sample name, since OpenMetrics counters do
///   not go below zero.
/// - A bucketed histogram whose sum is below zero has no NAME_sum and
///   NAME_count (OpenMetrics sums do not go below zero, and a count comes
///   with a sum); its +Inf bucket holds the count.
/// - HELP texts escape '"' as well, and the text ends with "# EOF".

#include <span>
#include <string>
#include <string_view>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus {

/// The content type of OpenMetrics 1.0 text.
inline constexpr std::string_view openMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

/// Appends the OpenMetrics text of `entries` (as `Registry::Entries` gives
/// them), "# EOF" last, to `out`.
CHAINKIT_API void AppendOpenMetrics(std::string& out, std::span<const metrics::Entry> entries);

/// The OpenMetrics text of every metric of `r` at this moment.
[[nodiscard]] CHAINKIT_API std::string OpenMetrics(const metrics::Registry& r);

}  // namespace chainkit::prometheus
