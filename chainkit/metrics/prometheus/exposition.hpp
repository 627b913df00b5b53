// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The body of a scrape in the format its Accept header asks for.

#include <span>
#include <string>
#include <string_view>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus {

/// Text format 0.0.4, what a scraper that asks for nothing else is given.
inline constexpr std::string_view textContentType = "text/plain; version=0.0.4; charset=utf-8";

/// The exposition formats a scraper can ask for.
enum class Format : unsigned char {
    Text,         ///< text/plain; version=0.0.4
    OpenMetrics,  ///< application/openmetrics-text; version=1.0.0 (or 0.0.1)
    /// application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily;
    /// encoding=delimited
    Protobuf,
};

/// What an Accept header chose: the format and the content type to answer with.
struct CHAINKIT_API Negotiation {
    /// The format chosen.
    prometheus::Format Format = Format::Text;
    /// Its content type, for the answer's Content-Type header.
    std::string_view ContentType = textContentType;
};

/// The format `accept` (an Accept header's value: media ranges with
/// parameters and "q" weights, RFC 9110) prefers among `offered`: the highest
/// weight, for a format the most specific range that names it ("*/*", then
/// "type/*", then the type itself, whose version or protobuf parameters must
/// match), ties going to the range that comes first. Ranges that do not parse
/// are passed over; an empty header, or one that accepts none of `offered`,
/// gets text 0.0.4.
[[nodiscard]] CHAINKIT_API Negotiation Negotiate(std::string_view accept,
                                                 std::span<const Format> offered);

/// The formats `RenderExposition` writes.
CHAINKIT_API std::span<const Format> OfferedFormats() noexcept;

/// What `RenderExposition` adds to the registry's metrics.
struct CHAINKIT_API ExpositionOptions {
    /// The process's own figures read from /proc at each scrape, as
    /// `AppendProcessMetrics` writes them, after the registry's: in the two text
    /// formats only, and left out when /proc cannot be read.
    bool ProcessMetrics = false;
};

/// Writes every metric of `r` at this moment into `body` (replacing what it
/// held) in the format `accept`, a request's Accept header, prefers among
/// those this package writes, and returns that format's content type. An
/// empty or unknown header gets text 0.0.4.
CHAINKIT_API std::string_view RenderExposition(const metrics::Registry& r, std::string_view accept,
                                               std::string& body);
/// The same, with the process's figures when `options` asks for them.
CHAINKIT_API std::string_view RenderExposition(const metrics::Registry& r, std::string_view accept,
                                               std::string& body, const ExpositionOptions& options);

}  // namespace chainkit::prometheus
