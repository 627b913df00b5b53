/*
 * Each timing goes to two places in one shared core: a histogram that takes its nanoseconds and a
 * meter that counts one event for it.
 */
#include "chainkit/metrics/timer.hpp"

#include <algorithm>

#include "chainkit/metrics/detail/reservoir.hpp"

namespace chainkit::metrics {

namespace detail {
class TimerCore {
public:
    HistogramCore durations{ExpDecaySample()};
    MeterCore rate;
};
}  // namespace detail

void Timer::record(detail::TimerCore& t, std::int64_t ns) noexcept {
    t.durations.update(std::max<std::int64_t>(ns, 0));
    t.rate.mark(1);
}

std::int64_t Timer::Count() const noexcept {
    return t_ ? t_->durations.count() : 0;
}

TimerSnapshot Timer::Snapshot() const {
    // A handle without a core answers with an empty snapshot, just as Count answers 0, so callers
    // need no check of their own.
    if (!t_) return {};
    return {t_->durations.snapshot(), t_->rate.snapshot()};
}

Timer NewTimer(Gate g) {
    if (!Live(g)) return Timer();
    auto t = std::make_shared<detail::TimerCore>();
    // The arbiter holds the meter through the timer's own count of owners.
    detail::arbiterAdd(std::shared_ptr<detail::MeterCore>(t, &t->rate));
    return Timer(std::move(t));
}

}  // namespace chainkit::metrics
