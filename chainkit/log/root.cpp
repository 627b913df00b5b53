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
    root = logger({}, &rootSlot.make());
    initStreamHandlers();
    root.SetHandler(DiscardHandler());
}

}  // namespace chainkit::log
