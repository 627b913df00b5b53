// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The two process-wide metrics switches, turned on from the command line at
/// start-up by an argument "metrics" or "metrics.expensive" behind any number
/// of leading dashes. Set once, then only read: no locks.

#include <array>
#include <span>
#include <string_view>

namespace chainkit::metrics {

/// Metrics collection is on.
CHAINKIT_API extern bool Enabled;
/// Collection of the expensive metrics is on; independent of `Enabled`.
CHAINKIT_API extern bool EnabledExpensive;

/// Which switch a metric follows when it is made. A metric made while its
/// switch is off is the no-op form of its kind for its whole life: every call
/// on it is one branch, and making it allocates nothing and starts nothing.
enum class Gate : unsigned char {
    Normal,     ///< follows `Enabled`: the ordinary metrics
    Expensive,  ///< follows `EnabledExpensive`: metrics whose collection costs
    Always,     ///< live whatever the switches say (tests, programs that decide for themselves)
};

/// Whether a metric made now under `g` collects.
inline bool Live(Gate g) noexcept {
    switch (g) {
        case Gate::Normal:
            return Enabled;
        case Gate::Expensive:
            return EnabledExpensive;
        case Gate::Always:
            return true;
    }
    return false;
}

/// Argument names (after their leading dashes) that turn `Enabled` on.
inline constexpr std::array<std::string_view, 1> enablerFlags{"metrics"};
/// Argument names (after their leading dashes) that turn `EnabledExpensive` on.
inline constexpr std::array<std::string_view, 1> expensiveEnablerFlags{"metrics.expensive"};

/// Looks at every element of `args`, element 0 (the program's name) too, and
/// turns on `enabled` / `enabledExpensive` for an exact match of a name,
/// announcing each switch once through the root logger. Changes no argument.
CHAINKIT_API void scan(std::span<const char* const> args, bool& enabled, bool& enabledExpensive);

/// The package's start-up: the scan of the real argument vector into the
/// switches. Later calls do nothing.
CHAINKIT_API void init(int argc, const char* const* argv);

}  // namespace chainkit::metrics
