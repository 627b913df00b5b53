// 8 threads log through an asynchronous handler into a file: this logger's
// AsyncHandler over a logfmt stream on the file, beside spdlog's async
// logger over its basic_file_sink_mt, in one run, with the same line content.
// Time runs from the first record to the moment every record is in the file
// (this logger: Flush; spdlog: the thread pool's shutdown, since its flush
// does not wait). Rates are records logged and records written (lines in the
// file) a second; lost records are counted from the file itself and compared
// with what each logger says it dropped (worst of the rounds).
//
// Then what a Crit record costs behind a queue: with N records logged just
// before it into a fresh handler, under each policy, onto a descriptor and
// onto a buffering FileWriter, the time `Crit` takes to return, once they
// and it are in the file, beside the bound it keeps to: one synchronous
// write of N + 1 records (a stream handler's batch), timed alone, in pairs.
// spdlog has nothing to compare: its async logger's flush does not wait for
// the file.
//
//   build/bench/log_async_bench [records per thread] [rounds]
// (0 records per thread: the Crit table only)

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/async.hpp"
#include "chainkit/log/file.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"

namespace {

using clk = std::chrono::steady_clock;

constexpr int threads = 8;
constexpr std::size_t queueSize = 8192;

struct result {
    double seconds;
    std::size_t lines;    // whole lines in the file
    std::size_t dropped;  // what the logger says it dropped
};

/// Whole lines in `path` that look like ours, and whether any was torn.
std::size_t countLines(const std::filesystem::path& path, bool& torn) {
    std::ifstream f(path);
    std::size_t n = 0;
    for (std::string l; std::getline(f, l);) {
        if (l.starts_with("t=") && l.find(" bytes=123,456") != std::string::npos) {
            ++n;
        } else if (l.find("Dropped log records") == std::string::npos) {
            torn = true;
        }
    }
    return n;
}

template <class LogOne>
double runThreads(int perThread, LogOne logOne) {
    std::vector<std::thread> ts;
    const auto start = clk::now();
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&logOne, t, perThread] {
            for (int i = 0; i < perThread; ++i) logOne(t, i);
        });
    }
    for (auto& t : ts) t.join();
    return std::chrono::duration<double>(clk::now() - start).count();
}

/// `path` opened anew for appending.
int openLog(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    return fd;
}

/// This logger's asynchronous handler over a logfmt stream on `fd`.
std::shared_ptr<chainkit::log::Async> ourAsync(int fd, chainkit::log::Overflow policy) {
    namespace log = chainkit::log;
    return log::AsyncHandler(
        log::StreamHandler(std::make_shared<chainkit::io::FdWriter>(fd), log::LogfmtFormat()),
        {.capacity = queueSize, .overflow = policy});
}

result ours(const std::filesystem::path& path, int perThread, chainkit::log::Overflow policy) {
    namespace log = chainkit::log;
    const int fd = openLog(path);
    const auto async = ourAsync(fd, policy);
    const log::logger l(async);
    const auto start = clk::now();
    runThreads(perThread, [&l](int t, int i) {
        l.Info("request served", "thread", t, "seq", i, "path", "/v1/blocks", "status", 200,
               "bytes", "123,456");
    });
    (void)async->Flush();
    const double s = std::chrono::duration<double>(clk::now() - start).count();
    const std::size_t dropped = async->Dropped();
    ::close(fd);
    bool torn = false;
    const std::size_t n = countLines(path, torn);
    if (torn) std::fprintf(stderr, "ours: a torn line\n");
    return {s, n, dropped};
}

result theirs(const std::filesystem::path& path, int perThread,
              spdlog::async_overflow_policy policy) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(queueSize, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
    auto lg = std::make_shared<spdlog::async_logger>("bench", sink, pool, policy);
    // The same line: time and offset, level, then the pairs.
    lg->set_pattern("t=%Y-%m-%dT%H:%M:%S%z lvl=%l %v");
    const auto start = clk::now();
    runThreads(perThread, [&lg](int t, int i) {
        lg->info("msg=\"request served\" thread={} seq={} path={} status={} bytes={}", t, i,
                 "/v1/blocks", 200, "123,456");
    });
    lg.reset();
    const std::size_t dropped = pool->overrun_counter();
    pool.reset();  // joins the worker once the queue is drained: all is written
    const double s = std::chrono::duration<double>(clk::now() - start).count();
    sink.reset();
    bool torn = false;
    const std::size_t n = countLines(path, torn);
    if (torn) std::fprintf(stderr, "spdlog: a torn line\n");
    return {s, n, dropped};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Where the Crit benchmark writes: a descriptor written at once, or a
/// `FileWriter` that gathers lines in a 64 KiB buffer.
enum class sink { fd, buffered };

/// A logfmt stream on `path`, made empty.
std::shared_ptr<chainkit::log::Handler> streamOn(const std::filesystem::path& path, sink s,
                                                 int& fd) {
    namespace log = chainkit::log;
    fd = openLog(path);
    if (s == sink::fd) {
        return log::StreamHandler(std::make_shared<chainkit::io::FdWriter>(fd),
                                  log::LogfmtFormat());
    }
    ::close(fd);
    fd = -1;
    auto [w, err] = log::FileWriter::Open(path.string(), {.BufferBytes = 64 * 1024});
    if (err) std::abort();
    return log::StreamHandler(std::move(w), log::LogfmtFormat());
}

/// Moves the calling thread back onto the first of its CPUs, leaving it
/// free to run on all of them again. A handler's end joins its writer
/// thread, and the wake-up moves the caller onto the writer's CPU, its
/// caches cold for the caller's code and data: both sides of a pair start
/// here, on the same warm CPU.
void settle() {
    static const cpu_set_t all = [] {
        cpu_set_t s;
        CPU_ZERO(&s);
        if (sched_getaffinity(0, sizeof s, &s) != 0) std::abort();
        return s;
    }();
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &one);
            break;
        }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0 ||
        sched_setaffinity(0, sizeof all, &all) != 0) {
        std::abort();
    }
}

/// Microseconds `Crit` took with `queued` records logged just before it,
/// through a fresh queue of `policy` onto the file.
double critBehind(const std::filesystem::path& path, sink s, int queued,
                  chainkit::log::Overflow policy) {
    namespace log = chainkit::log;
    settle();
    int fd = -1;
    const auto async =
        log::AsyncHandler(streamOn(path, s, fd), {.capacity = queueSize, .overflow = policy});
    const log::logger l(async);
    for (int i = 0; i < queued; ++i) {
        l.Info("request served", "thread", 0, "seq", i, "path", "/v1/blocks", "status", 200,
               "bytes", "123,456");
    }
    const auto start = clk::now();
    l.Crit("request failed", "thread", 0, "seq", queued, "path", "/v1/blocks", "status", 500,
           "bytes", "123,456");
    const double us = std::chrono::duration<double, std::micro>(clk::now() - start).count();
    if (fd >= 0) ::close(fd);
    return us;
}

/// Microseconds one synchronous write of `n` such records takes (a stream
/// handler's batch onto the file), the last of them a Crit made meanwhile.
double syncWriteOf(const std::filesystem::path& path, sink s, int n) {
    namespace log = chainkit::log;
    settle();
    int fd = -1;
    const auto stream = streamOn(path, s, fd);
    std::vector<log::OwnedRecord> batch;
    const log::logger l(chainkit::log::newFuncHandler([&batch](log::Record& r) {
        batch.emplace_back(r);
        return chainkit::Error();
    }));
    batch.reserve(n);
    for (int i = 0; i + 1 < n; ++i) {
        l.Info("request served", "thread", 0, "seq", i, "path", "/v1/blocks", "status", 200,
               "bytes", "123,456");
    }
    // The last record is made in the timed part, as a Crit's is.
    const auto start = clk::now();
    l.Crit("request failed", "thread", 0, "seq", n - 1, "path", "/v1/blocks", "status", 500,
           "bytes", "123,456");
    (void)stream->LogBatch(batch);
    const double us = std::chrono::duration<double, std::micro>(clk::now() - start).count();
    if (fd >= 0) ::close(fd);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const int perThread = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const bool onlyOurs = argc > 3 && std::string_view(argv[3]) == "ours";  // for profiling
    const std::size_t total = static_cast<std::size_t>(threads) * perThread;
    const auto dir = std::filesystem::temp_directory_path();
    const auto ourFile = dir / ("log_async_bench_ours_" + std::to_string(::getpid()) + ".log");
    const auto theirFile = dir / ("log_async_bench_spdlog_" + std::to_string(::getpid()) + ".log");

    struct pair {
        const char* name;
        chainkit::log::Overflow ourPolicy;
        spdlog::async_overflow_policy theirPolicy;
    };
    const pair pairs[] = {
        {"block", chainkit::log::Overflow::Block, spdlog::async_overflow_policy::block},
        {"drop oldest", chainkit::log::Overflow::DropOldest,
         spdlog::async_overflow_policy::overrun_oldest},
    };
    if (perThread > 0) {
        std::printf("%d threads x %d records, queue %zu, %d rounds (median)\n", threads, perThread,
                    queueSize, rounds);
        std::printf(
            "| policy | chainkit logged, written Mrec/s | spdlog logged, written Mrec/s | "
            "ratio logged, written | chainkit lost (said) | spdlog lost (said) |\n"
            "|---|---|---|---|---|---|\n");
        for (const pair& p : pairs) {
            std::vector<double> a, b, wa, wb;  // seconds, and lines written a second
            std::size_t lostA = 0, saidA = 0, lostB = 0, saidB = 0;
            for (int r = 0; r < rounds; ++r) {
                // Alternate which goes first, so neither always meets a warm cache.
                const bool oursFirst = r % 2 == 0;
                result x{}, y{};
                if (oursFirst) x = ours(ourFile, perThread, p.ourPolicy);
                if (!onlyOurs) y = theirs(theirFile, perThread, p.theirPolicy);
                if (!oursFirst) x = ours(ourFile, perThread, p.ourPolicy);
                a.push_back(x.seconds);
                b.push_back(y.seconds);
                wa.push_back(x.lines / x.seconds);
                wb.push_back(y.lines / y.seconds);
                lostA = std::max(lostA, total - x.lines);
                saidA = std::max(saidA, x.dropped);
                lostB = std::max(lostB, total - y.lines);
                saidB = std::max(saidB, y.dropped);
            }
            const double ta = median(a), tb = median(b), xa = median(wa), xb = median(wb);
            std::printf("| %s | %.2f, %.2f | %.2f, %.2f | %.2fx, %.2fx | %zu (%zu) | %zu (%zu) |\n",
                        p.name, total / ta / 1e6, xa / 1e6, total / tb / 1e6, xb / 1e6, tb / ta,
                        xa / xb, lostA, saidA, lostB, saidB);
        }
    }

    // Each Crit is paired with a sync write just before or after it (the
    // order alternating), and the ratio taken per pair: the machine's load
    // moves both alike.
    const int critPairs = rounds * 8;
    namespace log = chainkit::log;
    const log::Overflow policies[] = {log::Overflow::Block, log::Overflow::DropNewest,
                                      log::Overflow::DropOldest};
    std::printf(
        "\nCrit behind N queued records, %d pairs: median us, and the median of the ratios "
        "to the sync write paired with each\n"
        "| writer | N | one sync write of N + 1 | Crit, Block | Crit, DropNewest | "
        "Crit, DropOldest |\n"
        "|---|---|---|---|---|---|\n",
        critPairs);
    // Rows are printed by writer, but measured round by round, both writers
    // and every policy in each, so all meet the machine in the same state.
    const sink sinks[] = {sink::fd, sink::buffered};
    const int ns[] = {0, 100, 1000, 8000};
    struct row {
        std::vector<double> w, crit[3], ratio[3];
    };
    row rows[2][4];
    for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < critPairs; ++r) {
            for (int w = 0; w < 2; ++w) {
                for (int p = 0; p < 3; ++p) {
                    row& x = rows[w][k];
                    const bool critFirst = (r + p + w) % 2 == 0;
                    // Each timed run right after an untimed run of its own,
                    // so both meet their code and data as warm, whichever
                    // goes first.
                    const auto crit = [&] {
                        (void)critBehind(ourFile, sinks[w], ns[k], policies[p]);
                        return critBehind(ourFile, sinks[w], ns[k], policies[p]);
                    };
                    const auto sync = [&] {
                        (void)syncWriteOf(theirFile, sinks[w], ns[k] + 1);
                        return syncWriteOf(theirFile, sinks[w], ns[k] + 1);
                    };
                    double c = 0;
                    if (critFirst) c = crit();
                    const double b = sync();
                    if (!critFirst) c = crit();
                    x.w.push_back(b);
                    x.crit[p].push_back(c);
                    x.ratio[p].push_back(c / b);
                }
            }
        }
    }
    for (int w = 0; w < 2; ++w) {
        for (int k = 0; k < 4; ++k) {
            const row& x = rows[w][k];
            std::printf("| %s | %d | %.1f |", w == 0 ? "descriptor" : "buffered file", ns[k],
                        median(x.w));
            for (int p = 0; p < 3; ++p) {
                std::printf(" %.1f, %.2fx |", median(x.crit[p]), median(x.ratio[p]));
            }
            std::printf("\n");
        }
    }
    std::filesystem::remove(ourFile);
    std::filesystem::remove(theirFile);
    return 0;
}
