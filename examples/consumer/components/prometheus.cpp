// The prometheus component: a registry in the text format.
#include <cstdio>

#include "chainkit/metrics/prometheus/text.hpp"
#include "chainkit/metrics/registry.hpp"

int main() {
    using namespace chainkit;
    const metrics::Registry r = metrics::NewRegistry();
    const auto [c, err] = r.GetOrRegisterCounter("component/prometheus", metrics::Gate::Always);
    if (err) return 1;
    c.Inc(4);
    std::fputs(prometheus::Text(r).c_str(), stdout);
    return 0;
}
