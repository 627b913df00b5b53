// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Sampling per call site, for lines too frequent to keep every one of: the
/// first N records of each interval pass, then every Mth, and the record that
/// passes says how many were skipped before it.
///
///     static log::Sampler hot({.first = 10, .thereafter = 100});
///     log::Sampled(l, hot).Info("request", "path", path);
///
/// Calls that do not go through a sampler cost nothing more.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// How a `Sampler` lets records pass.
struct CHAINKIT_API SampleOptions {
    /// Records of each interval that all pass.
    std::uint32_t first = 1;
    /// After those, every Mth passes; 0 lets none more pass in the interval.
    std::uint32_t thereafter = 0;
    /// The interval's length; one that is not positive is taken as 1 s.
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
};

/// The key under which a passing record counts the records its sampler
/// skipped since the previous one passed (only when it skipped some).
inline constexpr std::string_view sampledKey = "skipped";

namespace sampling {

/// One sampler's count on one thread.
struct CHAINKIT_API siteState {
    std::uint32_t left;      ///< calls until the next check; skipped without one while above 1
    std::uint32_t seen;      ///< calls in the current interval
    std::uint64_t skipped;   ///< since the last call that passed
    std::int64_t windowEnd;  ///< steady-clock nanoseconds
};

/// This thread's states, indexed by sampler id.
CHAINKIT_API extern constinit thread_local siteState* states;
/// How many states `states` points at.
CHAINKIT_API extern constinit thread_local std::uint32_t stateCount;

}  // namespace sampling

/// The state of one call site: counts are kept per thread, so a skipped call
/// touches no memory another thread writes (two thread-local adds, no
/// atomic), and each thread passes its own first N of an interval. An
/// interval is checked for its end only at a call that would pass or every
/// 64th skipped call, so a new one may begin up to that many calls late.
/// Meant to live as long as the program (a static at the call site): ids are
/// not reused.
class CHAINKIT_API Sampler {
public:
    /// Off: every call passes and nothing is counted.
    constexpr Sampler() noexcept = default;
    /// A sampler with a new id, counting as `o` says.
    explicit Sampler(SampleOptions o) noexcept;

    /// Whether this call passes; if so, `skipped` is set to the number of
    /// calls on this thread skipped since the previous one passed.
    bool pass(std::uint64_t& skipped) noexcept {
        if (id_ == 0) {
            skipped = 0;
            return true;
        }
        if (id_ < sampling::stateCount) {
            sampling::siteState& s = sampling::states[id_];
            if (s.left > 1) {
                --s.left;
                ++s.skipped;
                return false;
            }
        }
        return passSlow(skipped);
    }

private:
    bool passSlow(std::uint64_t& skipped) noexcept;

    std::uint32_t id_ = 0;
    SampleOptions opts_{};
};

/// A logger's level operations through a sampler: a call the sampler skips
/// builds nothing; one that passes after skips carries skipped=N last. A view
/// for the statement that makes it: it refers to the logger and the sampler
/// (copying the logger would cost more than a skipped call).
class CHAINKIT_API sampledLogger {
public:
    /// The operations of `l` through `s`; both must outlive the view.
    sampledLogger(const logger& l, Sampler& s) noexcept : l_(l), s_(s) {}

    /// As `logger::Trace`, sampled.
    template <class... A>
    void Trace(message msg, A&&... ctx) const {
        at(LvlTrace, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// As `logger::Debug`, sampled.
    template <class... A>
    void Debug(message msg, A&&... ctx) const {
        at(LvlDebug, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// As `logger::Info`, sampled.
    template <class... A>
    void Info(message msg, A&&... ctx) const {
        at(LvlInfo, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// As `logger::Warn`, sampled.
    template <class... A>
    void Warn(message msg, A&&... ctx) const {
        at(LvlWarn, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// As `logger::Error`, sampled.
    template <class... A>
    void Error(message msg, A&&... ctx) const {
        at(LvlError, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// As `logger::Crit`, never sampled.
    template <class... A>
    void Crit(message msg, A&&... ctx) const {
        at(LvlCrit, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }

    /// A level that is off counts as no call; only calls that would log are
    /// sampled, and a Crit never is: the record a dying program logs last is
    /// the one it needs.
    template <class... A>
    void at(Lvl lvl, const message& msg, const callsite::Frame& op, A&&... ctx) const {
        if (!l_.Enabled(lvl) || !sites::allows(lvl, msg.site.file.data())) return;
        std::uint64_t skipped = 0;
        if (lvl != LvlCrit && !s_.pass(skipped)) return;
        std::vector<Value> list = valueList(std::forward<A>(ctx)...);
        if (skipped > 0) {
            // An odd list is repaired first, so the count stays a pair of its own.
            if (list.size() % 2 != 0) list = normalize(std::move(list));
            list.emplace_back(sampledKey);
            list.emplace_back(skipped);
        }
        l_.write(msg.text, lvl, std::move(list), skipLevel, callers{op, msg.site});
    }

private:
    const logger& l_;
    Sampler& s_;
};

/// `l`'s level operations sampled by `s`.
[[nodiscard]] inline sampledLogger Sampled(const logger& l, Sampler& s) noexcept {
    return {l, s};
}

}  // namespace chainkit::log
