#include "chainkit/log/root.hpp"

#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "platform/lifetime/forever.hpp"

namespace chainkit::log {

constinit logger root;

namespace {
constinit Forever<swapHandler> rootSlot;
bool initialised = false;
}  // namespace

void init() {
    if (initialised) return;
    initialised = true;
    initPadding();
    // The slot is never freed: the root holds it without an owner.
    root = logger(std::shared_ptr<swapHandler>(std::shared_ptr<void>(), &rootSlot.make()), {});
    initStreamHandlers();
    root.SetHandler(DiscardHandler());
}

}  // namespace chainkit::log
