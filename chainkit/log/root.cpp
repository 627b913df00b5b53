#include "chainkit/log/root.hpp"

#include <cstdlib>

#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "platform/lifetime/forever.hpp"

namespace chainkit::log {

constinit logger root;

namespace {
constinit Forever<swapHandler> rootSlot;
bool initialised = false;

/// Registered first, so it runs last: after every static destructor that
/// may still log, the root lets go of its handler, which is destroyed now or
/// when a thread still inside it returns, so files are flushed and closed.
/// Records logged after this are dropped.
void releaseAtExit() {
    root.SetHandler(nullptr);
}
}  // namespace

void init() {
    if (initialised) return;
    initialised = true;
    initPadding();
    // The slot is never freed: the root holds it without an owner.
    root = logger(std::shared_ptr<swapHandler>(std::shared_ptr<void>(), &rootSlot.make()), {});
    initStreamHandlers();
    root.SetHandler(DiscardHandler());
    std::atexit(releaseAtExit);
}

}  // namespace chainkit::log
