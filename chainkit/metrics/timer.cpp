// First cut: declared behaviour only.
#include "chainkit/metrics/timer.hpp"

namespace chainkit::metrics {

namespace detail {
class TimerCore {};
}  // namespace detail

void Timer::record(detail::TimerCore&, std::int64_t) noexcept {}
std::int64_t Timer::Count() const noexcept { return 0; }
TimerSnapshot Timer::Snapshot() const { return {}; }
Timer NewTimer(Gate) { return Timer(); }

}  // namespace chainkit::metrics
