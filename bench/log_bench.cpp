// The logger side by side with spdlog: a record into a discarding handler, a
// record at a level that is off (by the handler or by the per-file verbosity),
// and one record with three context pairs formatted into its line. Then handler swaps during
// logging from 8 threads, the JSON line, and the cost of keeping a record past Log.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/log_line.hpp"
#include "chainkit/common/format.hpp"
#include "chainkit/common/types.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/json.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/verbosity.hpp"

namespace {

using namespace chainkit;
using bench::benchHash, bench::message, bench::threePairs;

void BM_InfoDiscard(benchmark::State& state) {
    // The root logger as start-up left it: the discard handler.
    for (auto _ : state) log::Info(message);
}
BENCHMARK(BM_InfoDiscard);

void BM_SpdlogNullSink(benchmark::State& state) {
    spdlog::logger lg("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    lg.set_level(spdlog::level::info);
    for (auto _ : state) lg.info(message);
}
BENCHMARK(BM_SpdlogNullSink);

// ---- a level that is off -------------------------------------------------------

void BM_DebugFilteredOut(benchmark::State& state) {
    // The root behind a filter at info: a debug call with two pairs builds nothing.
    log::root.SetHandler(log::LvlFilterHandler(log::LvlInfo, log::DiscardHandler()));
    for (auto _ : state) log::Debug(message, "number", 1234567, "text", "some value");
    log::root.SetHandler(log::DiscardHandler());
}
BENCHMARK(BM_DebugFilteredOut);

void BM_ChildDebugFilteredOut(benchmark::State& state) {
    // The same through a logger with a context of its own.
    const log::logger l(log::LvlFilterHandler(log::LvlInfo, log::DiscardHandler()), {"svc", "api"});
    for (auto _ : state) l.Debug(message, "number", 1234567, "text", "some value");
}
BENCHMARK(BM_ChildDebugFilteredOut);

void BM_DebugOffByVerbosity(benchmark::State& state) {
    // A verbosity at info with no pattern: debug is off everywhere.
    if (log::SetVerbosity(log::LvlInfo)) std::abort();
    for (auto _ : state) log::Debug(message, "number", 1234567, "text", "some value");
    log::ClearVerbosity();
}
BENCHMARK(BM_DebugOffByVerbosity);

void BM_DebugOffByVerbosityNoMatch(benchmark::State& state) {
    // Patterns raise debug for other files; this file matches none.
    if (log::SetVerbosity(log::LvlInfo, "rollup/*=5,chainkit/log/json.cpp=4")) std::abort();
    for (auto _ : state) log::Debug(message, "number", 1234567, "text", "some value");
    log::ClearVerbosity();
}
BENCHMARK(BM_DebugOffByVerbosityNoMatch);

void BM_SpdlogDebugFilteredOut(benchmark::State& state) {
    spdlog::logger lg("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    lg.set_level(spdlog::level::info);
    for (auto _ : state) lg.debug("{} number={} text={}", message, 1234567, "some value");
}
BENCHMARK(BM_SpdlogDebugFilteredOut);

void BM_LogfmtFormat3(benchmark::State& state) {
    const log::Record r = threePairs();
    const auto f = log::LogfmtFormat();
    for (auto _ : state) {
        std::string line = f->format(r);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_LogfmtFormat3);

/// A sink that formats every message with its pattern formatter and drops the text.
class formattingNullSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        benchmark::DoNotOptimize(buf.data());
    }
    void flush_() override {}
};

void BM_SpdlogPattern3(benchmark::State& state) {
    auto sink = std::make_shared<formattingNullSink>();
    spdlog::logger lg("bench", sink);
    lg.set_pattern("t=%Y-%m-%dT%H:%M:%S%z lvl=%l msg=%v");
    const common::Hash h = benchHash();
    // The Hash goes through its own fmt formatter, as our line asks it for String.
    for (auto _ : state) {
        lg.info("\"{}\" text=\"{}\" number={} hash={}", message, "some value", 1234567, h);
    }
}
BENCHMARK(BM_SpdlogPattern3);

/// Drops the bytes, as a writer to /dev/null would without the system call.
struct nullWriter final : io::Writer {
    std::pair<std::size_t, Error> Write(std::string_view b) override {
        benchmark::DoNotOptimize(b.data());
        return chainkit::Ok(b.size());
    }
};

void BM_JSONFormat3(benchmark::State& state) {
    // The record of BM_LogfmtFormat3 as a JSON line.
    const log::Record r = threePairs();
    const auto f = log::JSONFormat();
    for (auto _ : state) {
        std::string line = f->format(r);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_JSONFormat3);

// ---- keeping records -----------------------------------------------------------

void BM_RecordCopy(benchmark::State& state) {
    // What every record costs to copy with a viewed message.
    const log::Record r = threePairs();
    for (auto _ : state) {
        log::Record c = r;
        benchmark::DoNotOptimize(c.Ctx.data());
    }
}
BENCHMARK(BM_RecordCopy);

void BM_MessageCopy(benchmark::State& state) {
    // What an owned message would add to every record, kept or not.
    const std::string_view m = message;
    for (auto _ : state) {
        std::string c(m);
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_MessageCopy);

void BM_OwnedRecord(benchmark::State& state) {
    // What a handler that keeps the record pays, and only it.
    const log::Record r = threePairs();
    for (auto _ : state) {
        log::OwnedRecord k(r);
        benchmark::DoNotOptimize(k.record().Ctx.data());
    }
}
BENCHMARK(BM_OwnedRecord);

// ---- swaps during logging -------------------------------------------------------

long residentKiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_SwapsWhileLogging(benchmark::State& state) {
    // N swaps between two handlers while 8 threads log through the root; the
    // time per swap should not grow with N, nor the resident memory.
    const auto swaps = static_cast<int>(state.range(0));
    const auto a = log::StreamHandler(std::make_shared<nullWriter>(), log::LogfmtFormat());
    const auto b = log::StreamHandler(std::make_shared<nullWriter>(), log::JSONFormat());
    long grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::atomic<bool> stop{false};
        std::atomic<long> logged{0};
        std::atomic<int> started{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t) {
            ts.emplace_back([&stop, &logged, &started, t] {
                long n = 0;
                log::Info(message, "thread", t, "n", n);
                started.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) {
                    log::Info(message, "thread", t, "n", ++n);
                }
                logged.fetch_add(n);
            });
        }
        while (started.load() < 8) std::this_thread::yield();
        const long before = residentKiB();
        state.ResumeTiming();
        for (int i = 0; i < swaps; ++i) log::root.SetHandler(i % 2 ? a : b);
        state.PauseTiming();
        grown = std::max(grown, residentKiB() - before);
        stop = true;
        for (auto& t : ts) t.join();
        state.counters["records"] = static_cast<double>(logged.load());
        log::root.SetHandler(log::DiscardHandler());
        state.ResumeTiming();
    }
    state.counters["rss_growth_KiB"] = static_cast<double>(grown);
    state.SetItemsProcessed(state.iterations() * swaps);
}
BENCHMARK(BM_SwapsWhileLogging)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InfoStream3(benchmark::State& state) {
    // The whole path: Info, record, lazy pass, lock, logfmt line, writer.
    const common::Hash h = benchHash();
    log::root.SetHandler(log::StreamHandler(std::make_shared<nullWriter>(), log::LogfmtFormat()));
    for (auto _ : state) log::Info(message, "text", "some value", "number", 1234567, "hash", h);
    log::root.SetHandler(log::DiscardHandler());
}
BENCHMARK(BM_InfoStream3);

}  // namespace
