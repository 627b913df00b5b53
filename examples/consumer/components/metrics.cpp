// The metrics component: a counter in a registry, read back.
#include <cstdio>

#include "chainkit/metrics/registry.hpp"

int main() {
    using namespace chainkit;
    const metrics::Registry r = metrics::NewRegistry();
    const auto [c, err] = r.GetOrRegisterCounter("component/metrics", metrics::Gate::Always);
    if (err) return 1;
    c.Inc(3);
    std::printf("count %lld\n", static_cast<long long>(c.Count()));
    return 0;
}
