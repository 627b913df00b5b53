#pragma once

#include "chainkit/platform/cxx20.hpp"

/// The two process-wide metrics switches, turned on from the command line at
/// start-up by an argument "metrics" or "metrics.expensive" behind any number
/// of leading dashes. Set once, then only read: no locks.

#include <array>
#include <span>
#include <string_view>

namespace chainkit::metrics {

/// Metrics collection is on.
extern bool Enabled;
/// Collection of the expensive metrics is on; independent of `Enabled`.
extern bool EnabledExpensive;

/// Argument names (after their leading dashes) that turn the switches on.
inline constexpr std::array<std::string_view, 1> enablerFlags{"metrics"};
inline constexpr std::array<std::string_view, 1> expensiveEnablerFlags{"metrics.expensive"};

/// Looks at every element of `args`, element 0 (the program's name) too, and
/// turns on `enabled` / `enabledExpensive` for an exact match of a name,
/// announcing each switch once through the root logger. Changes no argument.
void scan(std::span<const char* const> args, bool& enabled, bool& enabledExpensive);

/// The package's start-up: the scan of the real argument vector into the
/// switches. Later calls do nothing.
void init(int argc, const char* const* argv);

}  // namespace chainkit::metrics
