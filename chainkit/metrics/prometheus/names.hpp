// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Registry names and label texts put into Prometheus' text format: metric
/// names onto [a-zA-Z_:][a-zA-Z0-9_:]*, label names onto [a-zA-Z_][a-zA-Z0-9_]*,
/// neither beginning with "__" (reserved for Prometheus' own use), and label
/// values and HELP texts escaped and valid UTF-8.

#include <string>
#include <string_view>

namespace chainkit::prometheus {

/// `name` with every byte the rules do not allow turned into '_' (so
/// "chain/head.block" gives "chain_head_block"), a '_' put before a leading
/// digit, a leading run of underscores cut to one, and "_" for an empty name.
/// ':' becomes '_' too: the rules allow it, but it marks the names of
/// recording rules, and promtool refuses it in an exporter's text. Several
/// names can map onto one; a registry refuses the second (`CollisionError`).
[[nodiscard]] CHAINKIT_API std::string MetricName(std::string_view name);

/// The same for a label name.
[[nodiscard]] CHAINKIT_API std::string LabelName(std::string_view name);

/// Whether `name` satisfies Prometheus' rules for a metric name.
[[nodiscard]] CHAINKIT_API bool ValidMetricName(std::string_view name) noexcept;
/// Whether `name` satisfies Prometheus' rules for a label name.
[[nodiscard]] CHAINKIT_API bool ValidLabelName(std::string_view name) noexcept;

/// Appends `value` as it stands between a label's quotes: '\\', '"' and the
/// line feed as "\\\\", "\\\"" and "\\n"; every byte that does not begin a
/// valid UTF-8 sequence as U+FFFD, since Prometheus refuses invalid UTF-8.
CHAINKIT_API void AppendLabelValue(std::string& out, std::string_view value);

/// Appends `text` as a HELP line's text: '\\' and the line feed escaped, and
/// invalid UTF-8 as in label values.
CHAINKIT_API void AppendHelp(std::string& out, std::string_view text);

}  // namespace chainkit::prometheus
