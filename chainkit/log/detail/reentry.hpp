#pragma once

/// What a thread is doing inside the logging handlers, so that no handler
/// ever waits for a lock while this thread holds another, and records logged
/// from inside a handler (a value whose text logs) wait their turn instead.

#include <deque>
#include <functional>
#include "platform/cxx20.hpp"  // CHAINKIT_API

namespace chainkit::log::reentry {

/// Locks of each kind this thread holds now, and the stream lines it is
/// making.
struct CHAINKIT_API threadState {
    int syncHeld = 0;
    int writerHeld = 0;
    int lines = 0;
    bool draining = false;
    /// Work that waits until the thread holds no logging lock and makes no
    /// line; made on first use, freed when done, so an idle thread holds
    /// nothing.
    std::deque<std::function<void()>>* pending = nullptr;

    bool idle() const noexcept { return syncHeld == 0 && writerHeld == 0 && lines == 0; }
};

CHAINKIT_API threadState& self() noexcept;

/// Queues `job` for this thread's next idle moment.
CHAINKIT_API void defer(std::function<void()> job);

/// Runs the queued work once the thread is idle; whatever it queues in turn
/// runs too. Faults of deferred work are dropped: their callers returned.
CHAINKIT_API void drainIfIdle() noexcept;

/// Counts one of `counter` for its scope; drains when the thread is idle
/// again, also when leaving by a fault.
class CHAINKIT_API section {
public:
    explicit section(int threadState::*counter) noexcept : section(self(), counter) {}
    /// With `s`, this thread's state, at hand.
    section(threadState& s, int threadState::*counter) noexcept : s_(s), counter_(counter) {
        ++(s_.*counter_);
    }
    ~section() {
        --(s_.*counter_);
        if (s_.pending != nullptr) drainIfIdle();  // nothing queued: nothing to run
    }
    section(const section&) = delete;
    section& operator=(const section&) = delete;

private:
    threadState& s_;
    int threadState::*counter_;
};

}  // namespace chainkit::log::reentry
