/*
 * Builds checked, timestamped exemplars and keeps the latest one per slot. NewExemplar sorts and
 * checks the labels before it reads the clock. ExemplarSlots then moves the result in under its
 * mutex and hands readers copies.
 */
#include "chainkit/metrics/exemplar.hpp"

#include <time.h>

#include <algorithm>
#include <string_view>

namespace chainkit::metrics {

constinit const FixedError ErrBadExemplar{
    "metrics: exemplar labels must be at most 128 characters in all, with nonempty names each "
    "given once"};

namespace {
/// Code points of UTF-8 text: the bytes that begin one (an invalid byte counts
/// as one, as it is written as U+FFFD).
std::size_t runes(std::string_view s) noexcept {
    // Continuation bytes (10xxxxxx) are skipped: C3 A9 counts once, for C3.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
}  // namespace

double EpochSeconds() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Integer division drops what is below a microsecond: 1999 ns gives 1 µs.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) * 1e-6;
}

std::pair<Exemplar, Error> NewExemplar(Labels labels, double value) {
    // Sorting puts equal names side by side, so comparing neighbours finds every duplicate.
    std::sort(labels.begin(), labels.end());
    std::size_t n = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].Name.empty() || (i > 0 && labels[i - 1].Name == labels[i].Name))
            return Fail{ErrBadExemplar};
        n += runes(labels[i].Name) + runes(labels[i].Value);
    }
    if (n > maxExemplarRunes) return Fail{ErrBadExemplar};
    return Ok(Exemplar{std::move(labels), value, EpochSeconds()});
}

namespace detail {

void ExemplarSlots::store(std::size_t i, Exemplar&& e) noexcept {
    const std::lock_guard lock(mu_);
    try {
        // The first store allocates all slots; a throw must not leave this noexcept function.
        if (slots_.empty()) slots_.resize(n_);
    } catch (...) {
        return;
    }
    slots_[i] = std::move(e);
}

std::vector<std::optional<Exemplar>> ExemplarSlots::load() const {
    std::vector<std::optional<Exemplar>> out;
    {
        const std::lock_guard lock(mu_);
        out = slots_;
    }
    // Before the first store the copy is empty; this fills it with n_ empty entries, outside the
    // lock.
    out.resize(n_);
    return out;
}

}  // namespace detail
}  // namespace chainkit::metrics
