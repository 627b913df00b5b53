// One metric of each kind in a registry, updated, and the registry in
// Prometheus' text format on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chainkit/metrics/prometheus/text.hpp"
#include "chainkit/metrics/registry.hpp"

int main() {
    using namespace chainkit;
    using namespace std::chrono_literals;
    using metrics::Gate;

    const metrics::Registry registry = metrics::NewRegistry();
    // Gate::Always makes live metrics whatever the command line says; a
    // program leaves the default, Gate::Normal, so that --metrics turns them on.
    const auto must = [](auto result) {
        if (result.second) {
            std::fprintf(stderr, "%s\n", result.second.message().c_str());
            std::exit(1);
        }
        return result.first;
    };
    const metrics::Counter reorgs =
        must(registry.GetOrRegisterCounter("chain/reorgs", Gate::Always));
    const metrics::Gauge peers = must(registry.GetOrRegisterGauge("p2p/peers", Gate::Always));
    const metrics::GaugeFloat64 gas =
        must(registry.GetOrRegisterGaugeFloat64("txpool/gas/price", Gate::Always));
    const metrics::Meter ingress = must(registry.GetOrRegisterMeter("p2p/ingress", Gate::Always));
    const metrics::Histogram sizes =
        must(registry.GetOrRegisterHistogram("block/size", metrics::UniformSample(), Gate::Always));
    const metrics::BucketHistogram latency =
        must(registry.WithLabels({{"method", "eth_call"}})
                 .GetOrRegisterBucketHistogram("rpc/latency", {0.01, 0.1, 1}, Gate::Always));
    const metrics::Timer import = must(registry.GetOrRegisterTimer("chain/import", Gate::Always));
    registry.Describe("chain/import", "Time to import a block.");

    reorgs.Inc(2);
    peers.Update(25);
    gas.Update(1.5e9);
    ingress.Mark(4096);
    for (const int size : {512, 1024, 2048, 4096}) sizes.Update(size);
    for (const double seconds : {0.004, 0.05, 0.3}) latency.Update(seconds);
    // Or import.Time(f), import.UpdateSince(start), or a guard: auto t = import.Start();
    import.Update(120ms);
    import.Update(80ms);

    const std::string text = prometheus::Text(registry);
    std::fwrite(text.data(), 1, text.size(), stdout);
}
