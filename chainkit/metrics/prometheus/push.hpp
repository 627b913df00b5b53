// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Pushing a registry to a Pushgateway, for jobs too short-lived to be
/// scraped: the gateway keeps what was pushed, per grouping key (the job and
/// further labels), until it is replaced or deleted, and Prometheus scrapes
/// it there.

#include <chrono>
#include <string>
#include <utility>

#include "chainkit/metrics/registry.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::prometheus {

/// Where a push goes: the gateway's base URL ("http://host:port", perhaps
/// with a path in front of its API), the job, and further grouping labels.
struct CHAINKIT_API PushTarget {
    /// The gateway's base URL, "http://host[:port][/path]".
    std::string URL;
    /// The job: the first label of the grouping key, not empty.
    std::string Job;
    /// The grouping key's further labels.
    metrics::Labels Grouping;
    /// The longest a push may take, from connecting to the answer.
    std::chrono::milliseconds Timeout = std::chrono::seconds(10);
};

/// The request path of `t`'s group, "/metrics/job/JOB/NAME/VALUE..." after
/// the URL's own path; values that hold a '/' or are empty go in URL-safe
/// base64 ("NAME@base64/..."), the rest percent-encoded. An error for a URL
/// that is not "http://host[:port][/path]", an empty job, or a grouping label
/// whose name is not a valid label name, is "job" or comes twice.
[[nodiscard]] CHAINKIT_API std::pair<std::string, Error> PushPath(const PushTarget& t);

/// PUT: the group's metrics become those of `r` (text 0.0.4), all others of
/// the group gone.
CHAINKIT_API Error Push(const metrics::Registry& r, const PushTarget& t);
/// POST: metrics of `r` replace those of the same names in the group; the
/// group's others stay.
CHAINKIT_API Error PushAdd(const metrics::Registry& r, const PushTarget& t);
/// DELETE: the group and all its metrics.
CHAINKIT_API Error DeletePushed(const PushTarget& t);

}  // namespace chainkit::prometheus
