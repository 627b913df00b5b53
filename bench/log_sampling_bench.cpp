// A call through a sampler that skips it, beside the same call unsampled at
// a level that is off (the cheapest call there is) and a call through a
// sampler that is off (every call passes) into the discard handler.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/log_line.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/sampling.hpp"

namespace {

using namespace chainkit;
using bench::message;

void BM_SampledSkipped(benchmark::State& state) {
    // The first record passes; then one in 2^30: every measured call is skipped.
    const log::logger l(log::DiscardHandler());
    static log::Sampler s({.first = 1, .thereafter = 1u << 30});
    for (auto _ : state) log::Sampled(l, s).Info(message, "number", 1234567, "text", "some value");
}
BENCHMARK(BM_SampledSkipped);

void BM_UnsampledLevelOff(benchmark::State& state) {
    const log::logger l(log::LvlFilterHandler(log::LvlInfo, log::DiscardHandler()));
    for (auto _ : state) l.Debug(message, "number", 1234567, "text", "some value");
}
BENCHMARK(BM_UnsampledLevelOff);

void BM_SamplerOffDiscard(benchmark::State& state) {
    const log::logger l(log::DiscardHandler());
    static log::Sampler off;
    for (auto _ : state)
        log::Sampled(l, off).Info(message, "number", 1234567, "text", "some value");
}
BENCHMARK(BM_SamplerOffDiscard);

void BM_UnsampledDiscard(benchmark::State& state) {
    const log::logger l(log::DiscardHandler());
    for (auto _ : state) l.Info(message, "number", 1234567, "text", "some value");
}
BENCHMARK(BM_UnsampledDiscard);

}  // namespace
