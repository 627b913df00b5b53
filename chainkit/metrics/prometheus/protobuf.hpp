// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A registry in Prometheus' protobuf format: length-delimited
/// io.prometheus.client.MetricFamily messages, the one format that carries
/// native histograms. Families, names and labels are those of the text
/// format (text.hpp), each kind as its protobuf type; a `NativeHistogram` is
/// a histogram with its schema, zero bucket and positive and negative spans.

#include <span>
#include <string>
#include <string_view>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus {

/// The content type of the protobuf format.
inline constexpr std::string_view protobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

/// Appends the messages of `entries` (as `Registry::Entries` gives them) to `out`.
CHAINKIT_API void AppendProtobuf(std::string& out, std::span<const metrics::Entry> entries);

/// The messages of every metric of `r` at this moment.
[[nodiscard]] CHAINKIT_API std::string Protobuf(const metrics::Registry& r);

}  // namespace chainkit::prometheus
