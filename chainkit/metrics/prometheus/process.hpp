// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The process's own figures under the names every Prometheus client gives
/// them, read from /proc when asked (at each scrape):
///
///   process_cpu_seconds_total      counter  user and system CPU time, seconds
///   process_resident_memory_bytes  gauge    resident set size
///   process_virtual_memory_bytes   gauge    virtual memory size
///   process_open_fds               gauge    open file descriptors
///   process_max_fds                gauge    their soft limit (+Inf if unlimited)
///   process_start_time_seconds     gauge    start, seconds since the Unix epoch
///   process_threads                gauge    threads

#include <string>
#include <utility>

#include "chainkit/platform/error/error.hpp"

namespace chainkit::prometheus {

/// The figures of the table above, as `ReadProcessStats` reads them.
struct CHAINKIT_API ProcessStats {
    /// User and system CPU time, seconds.
    double CpuSeconds = 0;
    /// Resident set size, bytes.
    double ResidentBytes = 0;
    /// Virtual memory size, bytes.
    double VirtualBytes = 0;
    /// Open file descriptors.
    double OpenFds = 0;
    /// Their soft limit; +Inf if unlimited.
    double MaxFds = 0;
    /// Start, seconds since the Unix epoch.
    double StartTimeSeconds = 0;
    /// Threads.
    double Threads = 0;
};

/// The calling process's figures now; an error naming the file for a /proc
/// that cannot be read or does not parse ("process metrics: /proc/self/stat:
/// ...").
[[nodiscard]] CHAINKIT_API std::pair<ProcessStats, Error> ReadProcessStats();

/// Appends the seven families of `s` in text 0.0.4, or in OpenMetrics
/// (without "# EOF", with their units) if `openMetrics`.
CHAINKIT_API void AppendProcessMetrics(std::string& out, const ProcessStats& s, bool openMetrics);

}  // namespace chainkit::prometheus
