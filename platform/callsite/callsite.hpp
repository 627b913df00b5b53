// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Call sites as the logger records them. A frame is taken where the call is
/// written, from the compiler's source-location built-ins (what
/// std::source_location is made of; clang 14 with libstdc++ has no
/// std::source_location), so it costs a few pointer copies and names the
/// source, not a return address: inlining cannot move it.

#include <cstdint>
#include <string_view>
#include <vector>

namespace chainkit::callsite {

/// The column `Frame::here` takes by default: the compiler's, or 0 where it has none.
#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
#define CHAINKIT_CALLSITE_COLUMN __builtin_COLUMN()
#else
#define CHAINKIT_CALLSITE_COLUMN 0  // g++ 12 records no columns
#endif

/// One code location: function name, source file, line and column.
struct CHAINKIT_API Frame {
    /// The function's name as the compiler gives it.
    std::string_view function;
    /// The source file's path as the compiler was given it; empty for the runtime's code.
    std::string_view file;
    /// The line, from 1; 0 when unknown.
    std::uint_least32_t line = 0;
    /// The column, from 1; 0 when unknown (g++ 12 records none).
    std::uint_least32_t column = 0;

    /// The frame of the expression that evaluates these default arguments:
    /// as a default argument itself, the caller's.
    static constexpr Frame here(const char* function = __builtin_FUNCTION(),
                                const char* file = __builtin_FILE(),
                                std::uint_least32_t line = __builtin_LINE(),
                                std::uint_least32_t column = CHAINKIT_CALLSITE_COLUMN) noexcept {
        return {function, file, line, column};
    }

    /// Frames that carry no source file stand for the runtime's own code (the
    /// process entry and C library frames a program may add to a stack to mark
    /// where its own code ends); they never name program code.
    constexpr bool runtime() const noexcept { return file.empty(); }

    /// Same location; texts are compared, since one source location can reach
    /// two translation units as two copies of its strings.
    friend constexpr bool operator==(const Frame&, const Frame&) = default;
};

/// A call stack, innermost frame first.
using Stack = std::vector<Frame>;

/// The calling thread's stack, innermost first, `skip` frames above the
/// caller of this function left out, read from the program's debug
/// information: frames of code built without it carry no file (and so
/// count as the runtime's), and inlined calls are frames of their own.
/// Function names are the full, demangled ones.
[[nodiscard]] CHAINKIT_API Stack CaptureStack(int skip = 0);

}  // namespace chainkit::callsite
