#include "chainkit/log/sampling.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace chainkit::log {

namespace sampling {

constinit thread_local siteState* states = nullptr;
constinit thread_local std::uint32_t stateCount = 0;

namespace {

/// Id 0 is "off".
constinit std::atomic<std::uint32_t> nextID{1};

/// Frees this thread's states when it ends.
struct release {
    ~release() {
        delete[] states;
        states = nullptr;
        stateCount = 0;
    }
};

/// The states of ids up to `id`, zeroed where new; null when out of memory.
siteState* grow(std::uint32_t id) noexcept {
    static thread_local release atExit;  // registered on first growth
    (void)atExit;
    const std::uint32_t n = std::max<std::uint32_t>(id + 1, stateCount * 2);
    auto* fresh = new (std::nothrow) siteState[n]();
    if (fresh == nullptr) return nullptr;
    if (states != nullptr) std::memcpy(fresh, states, stateCount * sizeof(siteState));
    delete[] states;
    states = fresh;
    stateCount = n;
    return &states[id];
}

/// Skipped calls between checks of the clock when no more may pass.
constexpr std::uint32_t checkEvery = 64;

}  // namespace
}  // namespace sampling

Sampler::Sampler(SampleOptions o) noexcept
    : id_(sampling::nextID.fetch_add(1, std::memory_order_relaxed)), opts_(o) {
    if (opts_.interval <= std::chrono::nanoseconds::zero())
        opts_.interval = std::chrono::seconds(1);
}

bool Sampler::passSlow(std::uint64_t& skipped) noexcept {
    using namespace sampling;
    siteState* s = id_ < stateCount ? &states[id_] : grow(id_);
    if (s == nullptr) {  // no memory for counts: let it through
        skipped = 0;
        return true;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (s->seen == 0 || now >= s->windowEnd) {
        s->windowEnd = now + opts_.interval.count();
        s->seen = 0;
    }
    if (s->seen < UINT32_MAX) ++s->seen;
    bool passes;
    if (s->seen <= opts_.first) {
        passes = true;
        s->left = 0;  // the next call comes here again
    } else if (opts_.thereafter > 0) {
        // The first call past N starts the count: every Mth after it passes.
        passes = s->seen > opts_.first + 1 || opts_.thereafter == 1;
        if (s->seen == opts_.first + 1 && opts_.thereafter > 1) {
            s->left = opts_.thereafter - 1;
        } else {
            s->left = opts_.thereafter;
        }
    } else {
        passes = false;
        s->left = checkEvery;
    }
    if (!passes) {
        ++s->skipped;
        return false;
    }
    skipped = std::exchange(s->skipped, 0);
    return true;
}

}  // namespace chainkit::log
