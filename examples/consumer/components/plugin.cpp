// A plugin, a shared module built from the log and metrics archives (or
// against their shared libraries): it logs and counts when the host calls it.
#include <unistd.h>

#include <memory>

#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/metrics/registry.hpp"
#include "chainkit/platform/io/writer.hpp"

extern "C" [[gnu::visibility("default")]] long long plugin_run() {
    using namespace chainkit;
    const auto out = std::make_shared<io::FdWriter>(STDOUT_FILENO);
    log::root.SetHandler(log::StreamHandler(out, log::LogfmtFormat()));
    const metrics::Registry r = metrics::NewRegistry();
    const auto [c, err] = r.GetOrRegisterCounter("plugin/calls", metrics::Gate::Always);
    if (err) return -1;
    c.Inc(5);
    log::Info("plugin", "calls", c.Count());
    return c.Count();
}
