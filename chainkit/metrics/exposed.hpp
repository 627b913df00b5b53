// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// How registry names and labels are written where metrics are exposed, in
/// Prometheus' text format: the registry uses it to refuse a metric or a label
/// set that would be written as one it holds, and the text writer to write.
///
/// Names go onto [a-zA-Z_][a-zA-Z0-9_]*: every other byte becomes '_', a '_'
/// goes before a leading digit, a leading run of underscores is cut to one,
/// and an empty name is "_". Label values and HELP texts are escaped, with
/// invalid UTF-8 replaced by U+FFFD.

#include <string>
#include <string_view>
#include <vector>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::metrics {

/// `name` as a metric or label name is written.
[[nodiscard]] CHAINKIT_API std::string ExposedName(std::string_view name);

/// The names a family of kind `k` and registry name `name` writes in text
/// 0.0.4 or OpenMetrics: a counter's NAME_total, NAME and NAME_created (NAME
/// without a "_total" it has), a meter's NAME_total, four NAME_rate* and NAME,
/// a summary's NAME, NAME_sum and NAME_count, a histogram's NAME, NAME_bucket,
/// NAME_sum, NAME_count and (bucketed) NAME_created, a gauge's NAME.
[[nodiscard]] CHAINKIT_API std::vector<std::string> ExposedNames(std::string_view name, Kind k);
/// The names of one format, the family's first: text 0.0.4's (the protobuf
/// format's too), or with `openMetrics` OpenMetrics'.
[[nodiscard]] CHAINKIT_API std::vector<std::string> ExposedNames(std::string_view name, Kind k,
                                                                 bool openMetrics);

/// The label a family of kind `k` writes itself ("le" of histograms,
/// "quantile" of summaries), which a registry label of that name yields to
/// by taking a '_' in front; empty for the other kinds.
[[nodiscard]] CHAINKIT_API std::string_view ReservedLabel(Kind k) noexcept;

/// `labels` as they are written between a series' braces: names mapped
/// (`reserved` with a '_' in front), sorted, values escaped, no braces. Where
/// two names map onto one the first (in `labels`' order) is written, and
/// `clash`, if given, is set to the two names (else left as it is).
[[nodiscard]] CHAINKIT_API std::string ExposedLabels(
    const Labels& labels, std::string_view reserved,
    std::pair<std::string, std::string>* clash = nullptr);
/// The same as pairs of the name as written and a view of the value in
/// `labels`, for formats that write no text.
[[nodiscard]] CHAINKIT_API std::vector<std::pair<std::string, std::string_view>> ExposedLabelPairs(
    const Labels& labels, std::string_view reserved,
    std::pair<std::string, std::string>* clash = nullptr);

/// Appends `value` escaped as between a label's quotes ('\\', '"' and the line
/// feed), or, with `quote` false, as a HELP text (no '"' escaped).
CHAINKIT_API void AppendExposedText(std::string& out, std::string_view value, bool quote);

/// "NAME" or "NAME"{labels} as the registry's own names and labels are shown
/// in errors.
[[nodiscard]] CHAINKIT_API std::string ShowMetric(std::string_view name, const Labels& labels);

}  // namespace chainkit::metrics
