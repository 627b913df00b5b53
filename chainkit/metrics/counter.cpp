/*
 * Makes counters and gauges live or no-op by their gate, a null pointer being the no-op form, and
 * clears or sums a counter's stripes where there are any.
 */
#include "chainkit/metrics/counter.hpp"

#include <memory>

namespace chainkit::metrics {

void Counter::Clear() const noexcept {
    if (c_) c_->clear();
}

std::int64_t Counter::Count() const noexcept {
    return c_ ? c_->sum() : 0;
}

Counter NewCounter(Gate g) {
    return Live(g) ? Counter(std::make_shared<detail::StripedInt>()) : Counter();
}

Gauge NewGauge(Gate g) {
    return Live(g) ? Gauge(std::make_shared<detail::GaugeCell>()) : Gauge();
}

GaugeFloat64 NewGaugeFloat64(Gate g) {
    return Live(g) ? GaugeFloat64(std::make_shared<detail::GaugeFloat64Cell>()) : GaugeFloat64();
}

}  // namespace chainkit::metrics
