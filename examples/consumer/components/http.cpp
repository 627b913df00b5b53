// The http component: the endpoint starts on a port the kernel picks, and stops.
#include <cstdio>

#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/registry.hpp"

int main() {
    using namespace chainkit;
    const metrics::Registry r = metrics::NewRegistry();
    auto [server, err] = prometheus::Server::Start(r, {"127.0.0.1:0"});
    if (err) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::printf("listening %d\n", server->Port() != 0 ? 1 : 0);
    server->Stop();
    return 0;
}
