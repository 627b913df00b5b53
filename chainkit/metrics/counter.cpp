/*
 * Makes metric handles and runs the counter's out-of-line calls. A factory allocates a core only
 * when its gate is live; otherwise the handle stays null, which each counter method here tests
 * first. Count and exemplar change in separate steps, so a reader may see one without the other.
 */
#include "chainkit/metrics/counter.hpp"

#include <memory>

namespace chainkit::metrics {

void Counter::Clear() const noexcept {
    if (!c_) return;
    c_->clear();
    c_->created.store(EpochSeconds(), std::memory_order_relaxed);
}

Error Counter::IncWithExemplar(std::int64_t n, Labels labels) const {
    if (!c_) return Error();
    c_->add(n);
    // Past 2^53 the double may round n; the count stays exact.
    auto [e, err] = NewExemplar(std::move(labels), static_cast<double>(n));
    if (err) return err;
    c_->exemplar.store(0, std::move(e));
    return Error();
}

std::optional<Exemplar> Counter::LastExemplar() const {
    if (!c_) return std::nullopt;
    // load() gives one entry even before any store, so front() is valid.
    return c_->exemplar.load().front();
}

double Counter::Created() const noexcept {
    return c_ ? c_->created.load(std::memory_order_relaxed) : 0;
}

std::int64_t Counter::Count() const noexcept {
    return c_ ? c_->sum() : 0;
}

Counter NewCounter(Gate g) {
    return Live(g) ? Counter(std::make_shared<detail::CounterCore>()) : Counter();
}

Gauge NewGauge(Gate g) {
    return Live(g) ? Gauge(std::make_shared<detail::GaugeCell>()) : Gauge();
}

GaugeFloat64 NewGaugeFloat64(Gate g) {
    return Live(g) ? GaugeFloat64(std::make_shared<detail::GaugeFloat64Cell>()) : GaugeFloat64();
}

}  // namespace chainkit::metrics
