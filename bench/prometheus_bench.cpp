// The text format and the /metrics endpoint: rendering a registry, and
// scrapes of it through chainkit::metrics_http (libmicrohttpd) and
// civetweb side by side, one and eight clients, a new connection a scrape as
// Prometheus makes them; and how long each server takes to start and stop.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/prometheus/text.hpp"
#include "chainkit/metrics/registry.hpp"

namespace {

namespace metrics = chainkit::metrics;
namespace prom = chainkit::prometheus;
using metrics::Gate;

prom::Server::Options options(int threads) {
    prom::Server::Options o;
    o.threads = threads;
    return o;
}

/// A node's worth of metrics: 100 of every kind, some with labels.
const metrics::Registry& nodeRegistry() {
    // Built by the first caller and then shared: C++ initialises a local static once and makes
    // other threads wait, so benchmark and server threads all read one registry.
    static const metrics::Registry r = [] {
        const metrics::Registry reg = metrics::NewRegistry();
        for (int i = 0; i < 100; ++i) {
            // For i = 37 the names start with "sub7/metric37" and the peer label is 1, which the
            // counter and gauge alone carry; the other kinds go into `reg` without labels.
            std::string n = "sub";
            n += std::to_string(i % 10);
            n += "/metric";
            n += std::to_string(i);
            const metrics::Registry l = reg.WithLabels({{"peer", std::to_string(i % 4)}});
            l.GetOrRegisterCounter(n + "/count", Gate::Always).first.Inc(i);
            l.GetOrRegisterGauge(n + "/gauge", Gate::Always).first.Update(i);
            reg.GetOrRegisterMeter(n + "/meter", Gate::Always).first.Mark(i);
            const auto h = reg.GetOrRegisterHistogram(n + "/hist", Gate::Always).first;
            const auto b = reg.GetOrRegisterBucketHistogram(n + "/buckets", metrics::DefBuckets(),
                                                            Gate::Always)
                               .first;
            const auto t = reg.GetOrRegisterTimer(n + "/timer", Gate::Always).first;
            for (int v = 0; v < 200; ++v) {
                // The histogram's spread grows with i: all zeros for i = 0, 0 to 19701 for i = 99.
                // The buckets get 0 to 1.99 whatever i is.
                h.Update(v * i);
                b.Update(v * 0.01);
                t.Update(std::chrono::microseconds(v));
            }
        }
        return reg;
    }();
    return r;
}

void BM_Text(benchmark::State& state) {
    const metrics::Registry& r = nodeRegistry();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = prom::Text(r);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Text)->Unit(benchmark::kMicrosecond);

/// One scrape on a new connection; the bytes of the response, or 0.
std::size_t scrape(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t total = 0;
    // `Connection: close` makes the server end the connection after its answer. That end is what
    // stops the read loop below, which doesn't parse a Content-Length.
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // `sizeof req - 1` leaves out the terminating NUL. If the connect fails or the write is short,
    // `total` stays 0, which `scrapes` reports as an error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, req, sizeof req - 1) == sizeof req - 1) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

void scrapes(benchmark::State& state, int port) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = scrape(port);
        if (bytes == 0) state.SkipWithError("scrape failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Google Benchmark adds up plain counters over threads, so with eight clients the figure is
    // the sum of eight response sizes.
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Given to both servers, so that they compare with equal thread settings; the eight-client runs
// have more clients than this.
const int threads = 4;

int endpointPort() {
    static const auto server = [] {
        auto [s, err] = prom::Server::Start(nodeRegistry(), options(threads));
        // A structured binding is not moved implicitly on return, hence the `std::move`. The
        // static then keeps the server running for later calls.
        return std::move(s);
    }();
    return server->Port();
}

int civetwebServe(mg_connection* c, void*) {
    const std::string body = prom::Text(nodeRegistry());
    mg_send_http_ok(c, "text/plain; version=0.0.4; charset=utf-8",
                    static_cast<long long>(body.size()));
    mg_write(c, body.data(), body.size());
    // A non-zero result tells civetweb that the request was handled; 0 would pass it on to its
    // default handling.
    return 200;
}

mg_context* startCivetweb() {
    const std::string n = std::to_string(threads);
    // Name and value pairs, ended by a null pointer. Port 0 lets the system pick a free port, so
    // callers must ask for the real one with `mg_get_server_ports`.
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", n.c_str(), nullptr};
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, options);
    mg_set_request_handler(ctx, "/metrics", civetwebServe, nullptr);
    return ctx;
}

int civetwebPort() {
    static const int port = [] {
        mg_init_library(0);
        mg_server_port p{};
        mg_get_server_ports(startCivetweb(), 1, &p);
        return p.port;
    }();
    return port;
}

void BM_Scrape_endpoint(benchmark::State& state) {
    scrapes(state, endpointPort());
}
void BM_Scrape_civetweb(benchmark::State& state) {
    scrapes(state, civetwebPort());
}
// Wall time is used because the servers work on their own threads, which the client threads' CPU
// time would leave out.
BENCHMARK(BM_Scrape_endpoint)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scrape_civetweb)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartStop_endpoint(benchmark::State& state) {
    for (auto _ : state) {
        auto [s, err] =
            prom::Server::Start([](std::string& b) { b.assign(1, 'x'); }, options(threads));
        scrape(s->Port());
        s->Stop();
    }
}
void BM_StartStop_civetweb(benchmark::State& state) {
    mg_init_library(0);
    for (auto _ : state) {
        mg_context* ctx = startCivetweb();
        mg_server_port p{};
        mg_get_server_ports(ctx, 1, &p);
        scrape(p.port);
        // `mg_stop` returns after the context's threads have ended, so the shutdown is inside the
        // measured time.
        mg_stop(ctx);
    }
}
BENCHMARK(BM_StartStop_endpoint)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartStop_civetweb)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
