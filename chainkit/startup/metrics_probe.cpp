// Prints the metrics switches as start-up left them, for tests that run it
// under chosen names and arguments.
#include <cstdio>

#include "chainkit/metrics/metrics.hpp"

int main() {
    std::printf("Enabled=%d EnabledExpensive=%d\n", chainkit::metrics::Enabled ? 1 : 0,
                chainkit::metrics::EnabledExpensive ? 1 : 0);
    return 0;
}
