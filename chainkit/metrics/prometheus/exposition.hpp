// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// The body of a scrape in the format its Accept header asks for.

#include <string>
#include <string_view>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus {

/// Text format 0.0.4, what a scraper that asks for nothing else is given.
inline constexpr std::string_view textContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Writes every metric of `r` at this moment into `body` (replacing what it
/// held) in the format `accept`, a request's Accept header, prefers among
/// those this package writes, and returns that format's content type. An
/// empty or unknown header gets text 0.0.4.
[[nodiscard]] CHAINKIT_API std::string_view RenderExposition(const metrics::Registry& r,
                                                             std::string_view accept,
                                                             std::string& body);

}  // namespace chainkit::prometheus
