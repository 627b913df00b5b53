// Records shipped to a real rsyslog (started here, writing every message to
// a file): this logger's SyslogHandler over TCP, over the local socket and
// over UDP, beside spdlog 1.10's syslog_sink (syslog(3) on /dev/log, the only
// way it sends), in one run, from 1 and from 8 threads. Time runs from the
// first record until rsyslog has written the last line to its file (or the
// count stops growing: UDP may lose lines); "handed" is the rate at which the
// logging calls returned, "delivered" lines in the file a second.
//
// syslog(3) sends to /dev/log only, so the benchmark's rsyslog listens
// there; it refuses to run where /dev/log is taken.
//
//   build/bench/log_syslog_bench [records] [rounds]

#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/rsyslog_testing.hpp"
#include "chainkit/log/syslog.hpp"

namespace {

namespace log = chainkit::log;
using clk = std::chrono::steady_clock;

struct result {
    double handed, delivered;  // records a second
    std::size_t lost;
};

result run(log::testing::Rsyslog& rs, int threads, int records,
           const std::function<void(int, int)>& logOne) {
    const std::size_t base = rs.lineCount();
    const int perThread = records / threads;
    std::vector<std::thread> ts;
    const auto start = clk::now();
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) logOne(t, i);
        });
    }
    for (auto& t : ts) t.join();
    const auto handed = clk::now();
    const std::size_t want = static_cast<std::size_t>(perThread) * threads;
    // Until all are there, or nothing came for half a second (at most 60 s).
    std::size_t got = 0;
    auto lastGrowth = clk::now();
    while ((got = rs.lineCount() - base) < want) {
        const auto now = clk::now();
        if (got > 0 && now - lastGrowth > std::chrono::milliseconds(500)) break;
        if (now - start > std::chrono::seconds(60)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (rs.lineCount() - base > got) lastGrowth = clk::now();
    }
    const auto delivered = got >= want ? clk::now() : lastGrowth;
    auto secs = [&](clk::time_point e) { return std::chrono::duration<double>(e - start).count(); };
    return {want / secs(handed), got / secs(delivered), want - std::min(want, got)};
}

std::shared_ptr<log::Syslog> ours(log::testing::Rsyslog& rs, log::SyslogNetwork n) {
    log::SyslogOptions o{.network = n, .appName = "bench"};
    if (n == log::SyslogNetwork::Local) o.address = rs.sock;
    if (n == log::SyslogNetwork::UDP) o.address = "127.0.0.1:" + std::to_string(rs.udp);
    if (n == log::SyslogNetwork::TCP) o.address = "127.0.0.1:" + std::to_string(rs.tcp);
    auto [h, err] = log::SyslogHandler(o);
    if (err) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        std::exit(1);
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (::access("/dev/log", F_OK) == 0) {
        std::fprintf(stderr, "/dev/log is taken: run where no syslog daemon listens there\n");
        return 2;
    }
    log::testing::Rsyslog rs("/dev/log");
    if (!rs.up()) {
        std::fprintf(stderr, "rsyslogd did not come up\n");
        return 1;
    }
    auto spd = spdlog::syslog_logger_mt("bench", "bench", LOG_PID, LOG_USER);

    struct peer {
        const char* name;
        std::function<void(int, int)> logOne;
    };
    std::vector<peer> peers;
    for (const auto n :
         {log::SyslogNetwork::TCP, log::SyslogNetwork::Local, log::SyslogNetwork::UDP}) {
        const auto h = ours(rs, n);
        const log::logger l(h);
        peers.push_back({n == log::SyslogNetwork::TCP     ? "chainkit TCP"
                         : n == log::SyslogNetwork::Local ? "chainkit local"
                                                          : "chainkit UDP",
                         [h, l](int t, int i) {
                             l.Info("request served", "thread", t, "seq", i, "path",
                                    "/api/v1/items", "status", 200, "bytes", 123456);
                         }});
    }
    peers.push_back({"spdlog syslog_sink", [spd](int t, int i) {
                         spd->info("request served thread={} seq={} path={} status={} bytes={}", t,
                                   i, "/api/v1/items", 200, 123456);
                     }});

    std::printf("%d records a run, %d rounds\n", records, rounds);
    for (const int threads : {1, 8}) {
        std::vector<std::vector<result>> all(peers.size());
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t p = 0; p < peers.size(); ++p) {
                all[p].push_back(run(rs, threads, records, peers[p].logOne));
            }
        }
        for (std::size_t p = 0; p < peers.size(); ++p) {
            auto& v = all[p];
            std::sort(v.begin(), v.end(),
                      [](const result& a, const result& b) { return a.delivered < b.delivered; });
            std::size_t lost = 0;
            for (const result& x : v) lost = std::max(lost, x.lost);
            const result& m = v[v.size() / 2];
            std::printf("threads=%d %-20s handed %.3f Mrec/s delivered %.3f Mrec/s lost(max) %zu\n",
                        threads, peers[p].name, m.handed / 1e6, m.delivered / 1e6, lost);
        }
    }
    return 0;
}
