// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Wall-clock time points that know their time zone, and their one text layout
/// "2006-01-02T15:04:05-0700" (no fraction, offset without a colon).

#include <cstddef>
#include <cstdint>
#include <string>

namespace chainkit::clock {

/// A point in time with its zone: either the process's local zone, resolved
/// when the time is shown (so taking the time stays a clock read), or a fixed
/// offset from UTC.
struct CHAINKIT_API Time {
    std::int64_t unixNano = 0;  ///< nanoseconds since 1970-01-01T00:00:00Z
    std::int32_t offset = 0;    ///< seconds east of UTC; unused when local
    bool local = false;         ///< shown in the process's local zone, not at `offset`

    /// Now, in the local zone.
    static Time Now() noexcept;
    /// `unixNano` shown at the fixed `offsetSeconds` east of UTC.
    static constexpr Time At(std::int64_t unixNano, std::int32_t offsetSeconds = 0) noexcept {
        return {unixNano, offsetSeconds, false};
    }

    /// Every field equal: the same instant in another zone is another time.
    friend constexpr bool operator==(const Time&, const Time&) = default;
};

/// Characters of the layout for years 0 to 9999.
inline constexpr std::size_t layoutSize = 24;

/// Appends the time in the layout to `out`, in the time's own zone. Years
/// beyond four digits are written in full.
CHAINKIT_API void appendLayout(std::string& out, const Time& t);

/// The time in the layout.
[[nodiscard]] CHAINKIT_API std::string layoutText(const Time& t);

/// Characters of the short form.
inline constexpr std::size_t shortSize = 18;

/// Appends the short form for people at a terminal, "01-02|15:04:05.000":
/// month, day and wall time to the millisecond in the time's own zone, no
/// year and no offset.
CHAINKIT_API void appendShort(std::string& out, const Time& t);

}  // namespace chainkit::clock
