#pragma once

/// For tests of the wide steps: every width this CPU runs, and a line on
/// standard output naming each width it lacks, so that a run on a narrower
/// machine says what it did not test rather than skip it silently.

#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/cpu/cpu.hpp"

namespace chainkit::cpu::testing {

inline constexpr std::string_view widthName(Width w) noexcept {
    switch (w) {
        case Width::base:
            return "base";
        case Width::avx2:
            return "avx2";
        case Width::avx512:
            return "avx512";
    }
    return "?";
}

/// The widths to test, narrowest first; the ones past `widest()` are named
/// once per process as not run.
inline const std::vector<Width>& widths() {
    static const std::vector<Width> runnable = [] {
        std::vector<Width> w;
        for (const Width each : {Width::base, Width::avx2, Width::avx512}) {
            if (each <= widest()) {
                w.push_back(each);
            } else {
                std::printf(
                    "[  SKIPPED ] width %s: this CPU (or GLIBC_TUNABLES) does not offer it\n",
                    widthName(each).data());
            }
        }
        return w;
    }();
    return runnable;
}

}  // namespace chainkit::cpu::testing
