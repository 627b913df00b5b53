// The logger side by side with spdlog: a record into a discarding handler, and
// one record with three context pairs formatted into its line.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "chainkit/common/format.hpp"
#include "chainkit/common/types.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"

namespace {

using namespace chainkit;

constexpr const char* message = "Enabling metrics collection";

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

common::Hash benchHash() {
    common::Hash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 7);
    return h;
}

void BM_LogfmtFormat3(benchmark::State& state) {
    log::Record r;
    r.Time = clock::Time::Now();
    r.Lvl = log::LvlInfo;
    r.Msg = message;
    r.Ctx = {log::Value("text"),  log::Value("some value"), log::Value("number"),
             log::Value(1234567), log::Value("hash"),       log::Value(benchHash())};
    r.KeyNames = {"t", "msg", "lvl", "ctx"};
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

void BM_InfoStream3(benchmark::State& state) {
    // The whole path: Info, record, lazy pass, lock, logfmt line, writer.
    const common::Hash h = benchHash();
    log::root.SetHandler(log::StreamHandler(std::make_shared<nullWriter>(), log::LogfmtFormat()));
    for (auto _ : state) log::Info(message, "text", "some value", "number", 1234567, "hash", h);
    log::root.SetHandler(log::DiscardHandler());
}
BENCHMARK(BM_InfoStream3);

}  // namespace
