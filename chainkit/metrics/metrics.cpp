/*
 * Finds the metrics switches on the command line. init passes the arguments to scan a single time,
 * and scan sets the two flags that Live reads when a metric is made, so init has to run before
 * metrics are created.
 */
#include "chainkit/metrics/metrics.hpp"

#include "chainkit/log/root.hpp"

namespace chainkit::metrics {

bool Enabled = false;
bool EnabledExpensive = false;

void scan(std::span<const char* const> args, bool& enabled, bool& enabledExpensive) {
    for (const char* arg : args) {
        if (arg == nullptr) continue;
        std::string_view name(arg);
        // For "--" or "" the search returns npos; min cuts that to the length, leaving an empty
        // name that matches no flag.
        name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
        for (const std::string_view flag : enablerFlags) {
            if (!enabled && name == flag) {
                log::Info("Enabling metrics collection");
                enabled = true;
            }
        }
        for (const std::string_view flag : expensiveEnablerFlags) {
            if (!enabledExpensive && name == flag) {
                log::Info("Enabling expensive metrics collection");
                enabledExpensive = true;
            }
        }
    }
}

void init(int argc, const char* const* argv) {
    static bool done = false;
    if (done) return;
    done = true;
    if (argv == nullptr || argc <= 0) return;
    scan({argv, static_cast<std::size_t>(argc)}, Enabled, EnabledExpensive);
}

}  // namespace chainkit::metrics
