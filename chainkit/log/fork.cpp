// fork(2) and the logging locks: see detail/fork.hpp.

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "chainkit/log/detail/fork.hpp"
#include "chainkit/log/detail/state.hpp"

namespace chainkit::log::forking {
namespace {

struct entry {
    void* obj;
    rank r;
    hooks h;
};

struct registry {
    std::mutex mu;  // held from fork's start to its end
    std::vector<entry> all;
};

registry& listed() {
    static registry& r = *new registry;  // used until the very end
    return r;
}

/// In rank order, so that taking them one after the other nests as the
/// logging threads nest them.
void prepare() {
    registry& reg = listed();
    reg.mu.lock();
    for (int r = 0; r < static_cast<int>(rank::count); ++r) {
        for (const entry& e : reg.all) {
            if (static_cast<int>(e.r) == r) e.h.lock(e.obj);
        }
    }
    // The padding memory is read and grown by formats with no other lock
    // held. (Before start-up makes it, its zeroed bytes are an unlocked
    // lock.)
    fieldPaddingLock->lock();
}

void release(bool child) {
    registry& reg = listed();
    fieldPaddingLock->unlock();
    // A reader-writer lock knows its writer by thread id, which the child's
    // thread does not share, so the unlock above may not free it there: a
    // new one (the unlock still tells ThreadSanitizer this thread let go).
    if (child) fieldPaddingLock.make();
    for (auto e = reg.all.rbegin(); e != reg.all.rend(); ++e) {
        (child ? e->h.child : e->h.unlock)(e->obj);
    }
    reg.mu.unlock();
}

}  // namespace

void enlist(void* obj, rank r, hooks h) {
    static const bool installed = [] {
        return ::pthread_atfork(
                   prepare, [] { release(false); }, [] { release(true); }) == 0;
    }();
    (void)installed;
    registry& reg = listed();
    const std::lock_guard lock(reg.mu);
    reg.all.push_back({obj, r, h});
}

void leave(void* obj) noexcept {
    registry& reg = listed();
    const std::lock_guard lock(reg.mu);
    std::erase_if(reg.all, [obj](const entry& e) { return e.obj == obj; });
}

}  // namespace chainkit::log::forking
