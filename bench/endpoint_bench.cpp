// The /metrics endpoint under careless and hostile clients: 1000 connections
// that send nothing and 100 that send a header line every 0.5 s, then 100
// scrapes on new connections, timed one by one. chainkit::metrics_http
// (libmicrohttpd, 2 event loops) beside cpp-httplib set up as the endpoint
// had it (2 worker threads, 1 s read timeout) and civetweb (its default 50
// worker threads, 1 s request timeout). Prints the figures, with each
// server's threads and memory.
//
//   build/bench/endpoint_bench [idle trickling scrapes]

#include <civetweb.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/prometheus/testing/crowd.hpp"
#include "chainkit/metrics/prometheus/text.hpp"
#include "chainkit/metrics/registry.hpp"

namespace {

namespace metrics = chainkit::metrics;
namespace prom = chainkit::prometheus;
using std::chrono::milliseconds;

/// 100 counters, 100 gauges and 50 bucket histograms with labels: 60 KB of text.
metrics::Registry registry() {
    const metrics::Registry r = metrics::NewRegistry();
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        const metrics::Registry l = r.WithLabels({{"peer", std::to_string(i % 7)}});
        l.GetOrRegisterCounter(std::string("chain/counter").append(n), metrics::Gate::Always)
            .first.Inc(i);
        l.GetOrRegisterGauge(std::string("chain/gauge").append(n), metrics::Gate::Always)
            .first.Update(i);
        if (i % 2 == 0) {
            l.GetOrRegisterBucketHistogram(std::string("rpc/latency").append(n),
                                           {0.001, 0.01, 0.1, 1, 10}, metrics::Gate::Always)
                .first.Update(0.05 * i);
        }
    }
    return r;
}

/// A number field of /proc/self/status, such as "Threads" or "VmRSS" (KiB).
long status(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}
int tasks() {
    return static_cast<int>(status("Threads"));
}
long rssKiB() {
    return status("VmRSS");
}

/// The crowd, then up to `count` scrapes (giving up after 5 failures).
void measure(const char* name, int port, int threadsBefore, long rssBefore, int idle, int trickling,
             int count) {
    const prom::testing::Crowd crowd(port, idle, trickling);
    std::this_thread::sleep_for(milliseconds(1000));  // the trickle under way
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < count && failed < 5; ++i) {
        const auto t = prom::testing::TimedScrape(port, milliseconds(2000));
        if (t.count() < 0) {
            ++failed;
        } else {
            ms.push_back(static_cast<double>(t.count()) / 1000);
        }
    }
    // The crowd's sender is one thread of the count; the server's are the rest.
    const int serverThreads = tasks() - threadsBefore - 1;
    const long rss = rssKiB() - rssBefore;
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s open %4d/%d  answered %3zu/%d (2 s each)", name, crowd.Open(),
                idle + trickling, ms.size(), static_cast<int>(ms.size()) + failed);
    if (!ms.empty()) {
        std::printf("  median %7.2f ms  p90 %7.2f ms  max %7.2f ms", ms[ms.size() / 2],
                    ms[ms.size() * 9 / 10], ms.back());
    }
    std::printf("  threads %d  RSS +%ld KiB\n", serverThreads, rss);
}

}  // namespace

int main(int argc, char** argv) {
    const int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int trickling = argc > 2 ? std::atoi(argv[2]) : 100;
    const int count = argc > 3 ? std::atoi(argv[3]) : 100;
    const metrics::Registry r = registry();
    std::printf("body %zu bytes, %u cores\n", prom::Text(r).size(),
                std::thread::hardware_concurrency());
    {
        const int t0 = tasks();
        const long m0 = rssKiB();
        auto [server, err] = prom::Server::Start(r);
        if (err) {
            std::fprintf(stderr, "%s\n", err.message().c_str());
            return 1;
        }
        measure("chainkit (libmicrohttpd)", server->Port(), t0, m0, idle, trickling, count);
    }
    {
        const int t0 = tasks();
        const long m0 = rssKiB();
        httplib::Server http;
        http.new_task_queue = [] { return new httplib::ThreadPool(2); };
        http.set_keep_alive_max_count(1);
        http.set_keep_alive_timeout(1);
        http.set_read_timeout(1, 0);
        http.set_write_timeout(2, 0);
        http.Get("/metrics", [&r](const httplib::Request&, httplib::Response& res) {
            res.set_content(prom::Text(r), std::string(prom::textContentType));
        });
        const int port = http.bind_to_any_port("127.0.0.1");
        std::thread listener([&] { http.listen_after_bind(); });
        while (!http.is_running()) std::this_thread::sleep_for(milliseconds(1));
        measure("cpp-httplib (2 threads)", port, t0 + 1, m0, idle, trickling, count);
        http.stop();
        listener.join();
    }
    {
        const int t0 = tasks();
        const long m0 = rssKiB();
        mg_init_library(0);
        const char* options[] = {"listening_ports", "127.0.0.1:0", "request_timeout_ms", "1000",
                                 nullptr};
        mg_callbacks callbacks{};
        mg_context* ctx = mg_start(&callbacks, nullptr, options);
        const auto serve = [](mg_connection* c, void* cls) {
            const std::string body = prom::Text(*static_cast<const metrics::Registry*>(cls));
            mg_send_http_ok(c, std::string(prom::textContentType).c_str(),
                            static_cast<long long>(body.size()));
            mg_write(c, body.data(), body.size());
            return 200;
        };
        mg_set_request_handler(ctx, "/metrics", serve, const_cast<metrics::Registry*>(&r));
        mg_server_port p{};
        mg_get_server_ports(ctx, 1, &p);
        measure("civetweb (50 threads)", p.port, t0, m0, idle, trickling, count);
        mg_stop(ctx);
    }
}
