// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A registry's text written for node exporter's textfile collector, which
/// reads the *.prom files of its directory whenever it is scraped: the file is
/// replaced whole, so the collector never reads half of one.

#include <string>

#include "chainkit/metrics/registry.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::prometheus {

/// Writes `Text(r)` to `path` (which should end in ".prom" for the
/// collector) as `io::WriteFileAtomically` does: a temporary file beside it,
/// flushed, then renamed over it. Only a regular file is replaced (a link is
/// followed to one); a device, FIFO, socket or directory at `path` is an
/// error. On error `path` keeps what it held.
CHAINKIT_API Error WriteTextfile(const std::string& path, const metrics::Registry& r);

}  // namespace chainkit::prometheus
